#include "host/app/host_metrics.hpp"

#include <array>

#include "host/app/build_info.hpp"
#include "host/metrics/process.hpp"
#include "host/text/time.hpp"

namespace host::app {
namespace {

using Seconds = std::chrono::duration<double>;

// The roles a host can hold with Telegram's updates, each a series of topup_role.
constexpr std::array<std::string_view, 3> kRoles{"webhook", "poller", "standby"};

// Runs a recording; whatever it throws (a label lookup's allocation, say) is dropped, so that a
// metric can never fail what it counts.
template <class Record>
void quietly(Record record) noexcept {
  try {
    record();
  } catch (...) {
    // A sample lost is a smaller harm than a request failed.
  }
}

std::string_view name_of(store::CreditOutcome outcome) {
  switch (outcome) {
    case store::CreditOutcome::credited:
      return "credited";
    case store::CreditOutcome::duplicate:
      return "duplicate";
    case store::CreditOutcome::conflict:
      return "conflict";
  }
  return "unknown";
}

std::string_view name_of(store::RefundOutcome outcome) {
  switch (outcome) {
    case store::RefundOutcome::refunded:
      return "refunded";
    case store::RefundOutcome::duplicate:
      return "duplicate";
    case store::RefundOutcome::unknown:
      return "unknown";
  }
  return "unknown";
}

// From half a millisecond (a credit on a warm store) to ten seconds (a provider's time-out).
std::vector<double> latency_bounds() {
  // Upper bounds in seconds, in ascending order: a call of 3 ms lies between 0.0025 and 0.005, and
  // one of 12 s is above the last bound.
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace

HostMetrics::HostMetrics()
    : notifications_(registry_.counter_family(
          "topup_notifications_total",
          "Payment notifications answered, by provider and by the HTTP status of the answer "
          "(500: the provider sends it again later).",
          {"provider", "status"})),
      credits_(registry_.counter_family(
          "topup_credits_total",
          "Credits of payments, by provider and outcome (credited; duplicate: credited before; "
          "conflict: credited before with another user or amount, not credited).",
          {"provider", "outcome"})),
      credited_roubles_(registry_.counter_family(
          "topup_credited_roubles_total", "Roubles added to balances, by provider.", {"provider"})),
      debited_roubles_(registry_.counter_family(
          "topup_debited_roubles_total",
          "Roubles taken from balances by payments of a negative amount, by provider.",
          {"provider"})),
      refunds_(registry_.counter_family(
          "topup_refunds_total",
          "Refunds of credited payments, by provider and outcome (refunded; duplicate: refunded "
          "before; unknown: no payment of that key was credited, nothing taken).",
          {"provider", "outcome"})),
      refunded_roubles_(registry_.counter_family("topup_refunded_roubles_total",
                                                 "Roubles taken from balances by refunds, by "
                                                 "provider.",
                                                 {"provider"})),
      notification_seconds_(registry_.histogram_family(
          "topup_notification_seconds",
          "Time from a payment notification's arrival to the answer, by provider.", {"provider"},
          latency_bounds())),
      updates_(registry_.counter_family("topup_telegram_updates_total",
                                        "Telegram updates handled, by outcome (handled, failed).",
                                        {"outcome"})),
      update_seconds_(registry_.histogram("topup_update_handling_seconds",
                                          "Time a Telegram update's handler took.",
                                          latency_bounds())),
      commit_seconds_(registry_.histogram("topup_store_commit_seconds",
                                          "Time a commit of the account store took.",
                                          latency_bounds())),
      commit_transactions_(
          registry_.histogram("topup_store_commit_transactions",
                              "Writes made durable together by one commit of the account store.",
                              {1, 2, 4, 8, 16, 32, 64, 128, 256})),
      yookassa_calls_(registry_.counter_family(
          "topup_yookassa_calls_total",
          "Calls of the YooKassa API, by method and outcome (ok, refused: YooKassa answered an "
          "error, unreachable: no answer).",
          {"method", "outcome"})),
      yookassa_seconds_(registry_.histogram_family("topup_yookassa_call_seconds",
                                                   "Time a call of the YooKassa API took.",
                                                   {"method"}, latency_bounds())),
      outbox_pending_(registry_.gauge("topup_outbox_pending",
                                      "Messages to users waiting in the outbox to be sent.")),
      outbox_oldest_seconds_(
          registry_.gauge("topup_outbox_oldest_pending_seconds",
                          "Age of the oldest message waiting in the outbox; 0 when none waits.")),
      outbox_sent_(registry_.counter("topup_outbox_sent_total",
                                     "Messages to users that Telegram has taken.")),
      outbox_failed_(registry_.counter(
          "topup_outbox_failed_total",
          "Messages to users given up for good (refused by Telegram, or too old).")),
      telegram_errors_(registry_.counter_family(
          "topup_telegram_api_errors_total",
          "Telegram Bot API calls that failed, by method and kind (429: flood control, 5xx: a "
          "server error, refused: any other error answer, unreachable: no Bot API answer).",
          {"method", "kind"})),
      role_(registry_.gauge_family("topup_role",
                                   "1 for the role this host holds with Telegram's updates "
                                   "(webhook, poller: it polls, standby: another host polls).",
                                   {"role"})),
      telegram_reachable_(registry_.gauge(
          "topup_telegram_reachable",
          "1 while Telegram answers (the last getUpdates or getMe had an answer), else 0.")) {
  for (const auto outcome : {"handled", "failed"}) {
    updates_.labels({outcome});  // both show from the start, at 0
  }
  for (const auto role : kRoles) {
    role_.labels({role});
  }
  const auto built = build_info();
  registry_
      .gauge_family("topup_build_info", "1, with the version and the commit of the build.",
                    {"version", "commit"})
      .labels({built.version, built.commit})
      .set(1);
  metrics::add_process_metrics(registry_);
}

std::string HostMetrics::text(const store::OutboxBacklog& outbox, const BotStatus& status) {
  for (const auto role : kRoles) {
    role_.labels({role}).set(role == status.role ? 1 : 0);
  }
  telegram_reachable_.set(status.telegram_reachable.value_or(false) ? 1 : 0);
  outbox_pending_.set(static_cast<double>(outbox.pending));
  outbox_oldest_seconds_.set(
      outbox.oldest_pending_ms
          ? std::max<double>(0.0, static_cast<double>(unix_ms() - *outbox.oldest_pending_ms) / 1e3)
          : 0.0);
  return registry_.text();
}

void HostMetrics::notification(std::string_view provider, unsigned status,
                               std::chrono::steady_clock::duration took) noexcept {
  quietly([&] {
    notifications_.labels({provider, std::to_string(status)}).inc();
    notification_seconds_.labels({provider}).observe(Seconds(took).count());
  });
}

void HostMetrics::credit(const store::PaymentRecord& payment,
                         store::CreditOutcome outcome) noexcept {
  quietly([&] {
    credits_.labels({payment.provider, name_of(outcome)}).inc();
    if (outcome != store::CreditOutcome::credited) {
      return;
    }
    if (payment.amount >= 0) {
      credited_roubles_.labels({payment.provider}).add(payment.amount);
    } else {
      debited_roubles_.labels({payment.provider}).add(-payment.amount);
    }
  });
}

void HostMetrics::refund(const store::RefundRecord& refund,
                         const store::RefundResult& result) noexcept {
  quietly([&] {
    refunds_.labels({refund.provider, name_of(result.outcome)}).inc();
    if (result.outcome == store::RefundOutcome::refunded) {
      refunded_roubles_.labels({refund.provider}).add(result.amount);
    }
  });
}

void HostMetrics::update_handled(bool failed, std::chrono::steady_clock::duration took) noexcept {
  quietly([&] {
    updates_.labels({failed ? "failed" : "handled"}).inc();
    update_seconds_.observe(Seconds(took).count());
  });
}

void HostMetrics::store_committed(std::size_t transactions,
                                  std::chrono::steady_clock::duration took) noexcept {
  commit_seconds_.observe(Seconds(took).count());
  commit_transactions_.observe(static_cast<double>(transactions));
}

void HostMetrics::yookassa_call(std::string_view method, std::string_view outcome,
                                std::chrono::steady_clock::duration took) noexcept {
  quietly([&] {
    yookassa_calls_.labels({method, outcome}).inc();
    yookassa_seconds_.labels({method}).observe(Seconds(took).count());
  });
}

void HostMetrics::outbox_sent(std::size_t messages) noexcept {
  outbox_sent_.inc(messages);
}

void HostMetrics::outbox_failed() noexcept {
  outbox_failed_.inc();
}

void HostMetrics::telegram_failed(std::string_view method, std::string_view kind) noexcept {
  quietly([&] { telegram_errors_.labels({method, kind}).inc(); });
}

}  // namespace host::app
