#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "host/account_store/account_store.hpp"
#include "host/metrics/registry.hpp"

namespace host::app {

// What a scrape reads from the running bot, besides what it counts.
struct BotStatus {
  // What this host does with Telegram's updates: "webhook", "poller", "standby", or another word
  // while it starts or when it talks through a local chat.
  std::string_view role;
  // Whether Telegram answered when last asked; no value without Telegram.
  std::optional<bool> telegram_reachable;
};

// The bot's metrics, all in one registry, served at GET /metrics, with the process's own
// (process_*) and the build's (topup_build_info). Recording never throws: a metric must not fail
// the work it counts, least of all a credit that has committed.
class HostMetrics {
 public:
  HostMetrics();

  metrics::Registry& registry() { return registry_; }
  // The exposition, with the outbox's gauges brought up to date from `outbox` (as last read from
  // the store), and those of the bot's state from `status`. From one thread at a time.
  std::string text(const store::OutboxBacklog& outbox, const BotStatus& status);

  // A provider's notification answered with `status`, and the time the answer took.
  void notification(std::string_view provider, unsigned status,
                    std::chrono::steady_clock::duration took) noexcept;
  // A credit the store decided; the money moves only when it was credited.
  void credit(const store::PaymentRecord& payment, store::CreditOutcome outcome) noexcept;
  // A refund the store decided; the money moves only when it was refunded now.
  void refund(const store::RefundRecord& refund, const store::RefundResult& result) noexcept;
  void update_handled(bool failed, std::chrono::steady_clock::duration took) noexcept;
  void store_committed(std::size_t transactions, std::chrono::steady_clock::duration took) noexcept;
  void yookassa_call(std::string_view method, std::string_view outcome,
                     std::chrono::steady_clock::duration took) noexcept;
  void outbox_sent(std::size_t messages) noexcept;
  void outbox_failed() noexcept;
  // A Bot API call that failed, by its method and the kind telegram::BotApi tells. From any
  // thread.
  void telegram_failed(std::string_view method, std::string_view kind) noexcept;

 private:
  metrics::Registry registry_;
  metrics::Family<metrics::Counter>& notifications_;
  metrics::Family<metrics::Counter>& credits_;
  metrics::Family<metrics::Counter>& credited_roubles_;
  metrics::Family<metrics::Counter>& debited_roubles_;
  metrics::Family<metrics::Counter>& refunds_;
  metrics::Family<metrics::Counter>& refunded_roubles_;
  metrics::Family<metrics::Histogram>& notification_seconds_;
  metrics::Family<metrics::Counter>& updates_;
  metrics::Histogram& update_seconds_;
  metrics::Histogram& commit_seconds_;
  metrics::Histogram& commit_transactions_;
  metrics::Family<metrics::Counter>& yookassa_calls_;
  metrics::Family<metrics::Histogram>& yookassa_seconds_;
  metrics::Gauge& outbox_pending_;
  metrics::Gauge& outbox_oldest_seconds_;
  metrics::Counter& outbox_sent_;
  metrics::Counter& outbox_failed_;
  metrics::Family<metrics::Counter>& telegram_errors_;
  metrics::Family<metrics::Gauge>& role_;
  metrics::Gauge& telegram_reachable_;
};

}  // namespace host::app
