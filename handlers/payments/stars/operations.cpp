#include "host/modules/plugin.hpp"

#include <chrono>
#include <set>

#include "handlers/payments/stars/payload.hpp"
#include "handlers/payments/stars/stars.hpp"
#include "host/account_store/money.hpp"
#include "host/text/convert.hpp"

namespace stars {
namespace bot = host::bot;

namespace {

// Telegram's most per getStarTransactions call.
constexpr std::int64_t kPage = 100;

// Telegram's word for a payment given back before, by the bot or elsewhere.
bool refunded_before(const std::string& failure) {
  return failure.find("CHARGE_ALREADY_REFUNDED") != std::string::npos;
}

// Every Star transaction of the bot, each once: the list is paged by offset, and a transaction
// that arrives meanwhile shifts the pages.
host::awaitable<std::vector<bot::StarTransaction>> all_transactions(bot::BotTransport& telegram) {
  std::vector<bot::StarTransaction> all;
  std::set<std::pair<std::string, bool>> seen;  // (id, incoming)
  for (std::int64_t offset = 0;; offset += kPage) {
    const auto page = co_await telegram.get_star_transactions(offset, kPage);
    for (const auto& transaction : page) {
      if (seen.emplace(transaction.id, transaction.source.has_value()).second) {
        all.push_back(transaction);
      }
    }
    if (static_cast<std::int64_t>(page.size()) < kPage) {
      co_return all;
    }
  }
}

bool invoice_payment(const bot::StarTransaction& transaction) {
  return transaction.source && transaction.source->type == "user" &&
         transaction.source->transaction_type == "invoice_payment" &&
         transaction.source->invoice_payload &&
         transaction.source->invoice_payload->starts_with(kPayloadPrefix);
}

std::string describe(const host::store::PaymentRecord& payment) {
  return "Stars payment " + payment.provider_payment_id + " of user " +
         std::to_string(payment.user_id) + ", " + host::render_float(payment.amount);
}

}  // namespace

host::awaitable<host::store::RefundResult> refund(const Module& m,
                                                  host::store::StoredPayment payment,
                                                  std::string reason) {
  auto& logger = *m.host.logger;
  std::optional<std::string> failure;
  try {
    co_await m.bot->refund_star_payment(payment.user_id, payment.provider_payment_id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure && !refunded_before(*failure)) {
    throw std::runtime_error("Telegram did not refund stars payment " +
                             payment.provider_payment_id + ": " + *failure);
  }
  if (failure) {
    logger.warning("Telegram says stars payment " + payment.provider_payment_id +
                   " was refunded before; its refund is recorded now");
  }
  // Named before it is awaited: g++ 12 mishandles such a temporary inside a co_await.
  host::store::RefundRecord record{.provider = kProvider,
                                   .provider_payment_id = payment.provider_payment_id,
                                   .reason = std::move(reason),
                                   .message = refund_text(payment.amount)};
  co_return co_await m.refund_payment(std::move(record));
}

host::awaitable<host::ReconcileReport> reconcile(const Module& m, host::ReconcileRequest request) {
  auto& logger = *m.host.logger;
  host::ReconcileReport report{.listed_what = "paid invoices"};
  const auto transactions = co_await all_transactions(*m.bot);
  std::set<std::string> refunded;
  for (const auto& transaction : transactions) {
    if (transaction.receiver && transaction.receiver->type == "user") {
      refunded.insert(transaction.id);
    }
  }
  const auto since =
      std::chrono::duration_cast<std::chrono::seconds>(request.since.time_since_epoch()).count();
  for (const auto& transaction : transactions) {
    if (!invoice_payment(transaction) || transaction.date < since) {
      continue;
    }
    ++report.listed;
    const auto order = read(*transaction.source->invoice_payload);
    if (!order || transaction.amount != order->stars) {
      report.problems.push_back(
          "Stars payment " + transaction.id + " of " + std::to_string(transaction.amount) +
          " XTR does not match its "
          "invoice (" +
          *transaction.source->invoice_payload + "): refund it or credit it by hand");
      continue;
    }
    host::store::PaymentRecord payment{.user_id = order->user_id,
                                       .amount = static_cast<double>(order->roubles),
                                       .provider = kProvider,
                                       .provider_payment_id = transaction.id};
    const auto credited = co_await m.find_payment(kProvider, transaction.id);
    if (credited) {
      if (credited->user_id != payment.user_id ||
          host::store::to_kopecks(credited->amount) != host::store::to_kopecks(payment.amount)) {
        report.problems.push_back(describe(payment) + " was credited before to user " +
                                  std::to_string(credited->user_id) + " with " +
                                  host::render_float(credited->amount) + ": left as it is");
      }
      continue;
    }
    if (refunded.contains(transaction.id)) {
      report.problems.push_back(describe(payment) +
                                " was refunded and never credited: nothing to do");
      continue;
    }
    host::MissingPayment missing{
        .payment = payment,
        .created_at = host::utc_text(host::UtcTime(std::chrono::seconds(transaction.date)))};
    if (request.apply) {
      try {
        missing.credited = co_await m.host.credit_payment(payment);
      } catch (const host::store::CreditConflict& e) {
        report.problems.push_back(e.what());  // credited meanwhile, with another user or amount
      }
      if (missing.credited) {
        ++report.credited;
        logger.info("Reconciliation credited " + describe(payment) +
                    ": no successful_payment of it was credited");
        co_await m.host.send_payment_success_notification(payment.user_id, payment.amount);
      }
    }
    report.missing.push_back(std::move(missing));
  }
  co_return report;
}

}  // namespace stars
