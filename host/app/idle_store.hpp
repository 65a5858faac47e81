#pragma once
#include <stdexcept>

#include "host/account_store/account_store.hpp"

namespace host::app {

// The store of a runtime that only loads the settings and the modules to check them: it opens no
// file and answers nothing, since nothing runs to ask it.
class IdleStore final : public store::AccountStore {
 public:
  awaitable<std::int64_t> get_key_count(std::int64_t) override { throw idle(); }
  awaitable<bool> check_connection_exists(std::int64_t) override { throw idle(); }
  awaitable<void> add_connection(std::int64_t, double, int, Session) override { throw idle(); }
  awaitable<void> add_payment(std::int64_t, double, std::string, std::string) override {
    throw idle();
  }
  awaitable<void> update_balance(std::int64_t, double) override { throw idle(); }
  awaitable<bool> credit_payment(store::PaymentRecord) override { throw idle(); }
  awaitable<std::vector<store::OutboxMessage>> claim_messages(std::size_t,
                                                              std::chrono::milliseconds) override {
    throw idle();
  }
  awaitable<std::vector<std::int64_t>> extend_claims(std::vector<std::int64_t>,
                                                     std::chrono::milliseconds) override {
    throw idle();
  }
  awaitable<void> mark_sent(std::vector<std::int64_t>, std::int64_t) override { throw idle(); }
  awaitable<void> mark_failed(std::int64_t, std::string, std::int64_t) override { throw idle(); }
  awaitable<void> retry_message(std::int64_t, std::string) override { throw idle(); }
  awaitable<std::int64_t> prune_sent(std::int64_t) override { throw idle(); }
  awaitable<store::OutboxStats> outbox_stats() override { throw idle(); }
  awaitable<store::OutboxBacklog> outbox_backlog() override { throw idle(); }
  awaitable<std::optional<double>> get_balance(std::int64_t) override { throw idle(); }
  awaitable<std::optional<store::Account>> get_account(std::int64_t) override { throw idle(); }
  awaitable<std::optional<store::StoredPayment>> find_payment(std::string, std::string) override {
    throw idle();
  }
  awaitable<store::RefundResult> refund_payment(store::RefundRecord) override { throw idle(); }
  awaitable<std::optional<store::StoredRefund>> find_refund(std::string, std::string) override {
    throw idle();
  }
  void release_claims() override { throw idle(); }

 private:
  // Returns the exception and leaves the `throw` to each caller, so the overrides need no return
  // statement after it.
  static std::logic_error idle() {
    return std::logic_error("the account store is not opened when the settings are only checked");
  }
};

}  // namespace host::app
