#include "host/modules/host_names.hpp"

namespace host {
namespace {

template <class Observer, class... Args>
void tell(const Observer& observer, const Args&... args) noexcept {
  if (!observer) {
    return;
  }
  try {
    observer(args...);
  } catch (...) {
    // A log line or a counter lost: the credit or refund itself stands, and its answer with it.
  }
}

// The references are to the values the `credit_payment` name holds, which live as long as the
// namespace.
awaitable<bool> credit(store::AccountStore& store, const SuccessMessage& success_message,
                       const CreditObserver& observer, store::PaymentRecord payment) {
  if (success_message && !payment.success_message) {
    payment.success_message = success_message(payment);
  }
  bool credited = false;
  try {
    credited = co_await store.credit_payment(payment);
  } catch (const store::CreditConflict&) {
    tell(observer, payment, store::CreditOutcome::conflict);
    throw;
  }
  tell(observer, payment,
       credited ? store::CreditOutcome::credited : store::CreditOutcome::duplicate);
  co_return credited;
}

awaitable<store::RefundResult> refund(store::AccountStore& store, const RefundObserver& observer,
                                      store::RefundRecord record) {
  const auto result = co_await store.refund_payment(record);
  tell(observer, record, result);
  co_return result;
}

}  // namespace

void add_database_module(HostNamespace& ns, store::AccountStore& store,
                         SuccessMessage success_message, CreditObserver credited,
                         RefundObserver refunded) {
  auto& database = ns.add("database");
  database.set_object("get_key_count", names::GetKeyCount([&store](std::int64_t tg_id) {
                        return store.get_key_count(tg_id);
                      }));
  database.set_object("check_connection_exists",
                      names::CheckConnectionExists([&store](std::int64_t tg_id) {
                        return store.check_connection_exists(tg_id);
                      }));
  database.set_object("add_connection",
                      names::AddConnection(
                          [&store](std::int64_t tg_id, double balance, int trial, Session session) {
                            return store.add_connection(tg_id, balance, trial, session);
                          }));
  database.set_object(
      "add_payment", names::AddPayment([&store](std::int64_t user_id, double amount,
                                                std::string provider, std::string payment_id) {
        return store.add_payment(user_id, amount, std::move(provider), std::move(payment_id));
      }));
  database.set_object("update_balance",
                      names::UpdateBalance([&store](std::int64_t user_id, double amount) {
                        return store.update_balance(user_id, amount);
                      }));
  database.set_object(
      "credit_payment",
      names::CreditPayment([&store, success_message = std::move(success_message),
                            observer = std::move(credited)](store::PaymentRecord payment) {
        return credit(store, success_message, observer, std::move(payment));
      }));
  database.set_object("find_payment",
                      names::FindPayment([&store](std::string provider, std::string payment_id) {
                        return store.find_payment(std::move(provider), std::move(payment_id));
                      }));
  database.set_object(
      "refund_payment",
      names::RefundPayment([&store, observer = std::move(refunded)](store::RefundRecord record) {
        return refund(store, observer, std::move(record));
      }));
}

}  // namespace host
