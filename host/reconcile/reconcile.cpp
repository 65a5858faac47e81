#include "host/reconcile/reconcile.hpp"

#include <exception>
#include <optional>

#include <boost/json/serialize.hpp>

#include "host/account_store/money.hpp"
#include "host/yookassa/client.hpp"

namespace host::reconcile {
namespace {

// The credit a notification of this payment would make; no value for a payment that is not the
// bot's to credit (not paid, no user). A user or amount that does not read is thrown, naming it.
std::optional<store::PaymentRecord> credit_of(const yookassa::PaymentResponse& payment,
                                              const std::string& provider) {
  if (payment.status() != "succeeded" || !payment.paid()) {
    return std::nullopt;
  }
  const auto* metadata = payment.fields().if_contains("metadata");
  // Only the key's presence is tested here. A user_id that is present but unreadable, such as
  // "abc", goes on to user_id_of and ends as a reported problem instead of a silent skip.
  if (metadata == nullptr || !metadata->is_object() ||
      !metadata->get_object().contains("user_id")) {
    return std::nullopt;
  }
  auto id = payment.id();
  if (!id) {
    throw std::invalid_argument("a listed payment has no id");
  }
  store::PaymentRecord credit{.user_id = yookassa::user_id_of(payment.metadata("user_id")),
                              .amount = yookassa::roubles_of(payment.amount_value()),
                              .provider = provider,
                              .provider_payment_id = std::move(*id)};
  // Called only for its exception: thrown here it falls inside the caller's try, whereas the same
  // conversion in the later comparison would end the whole pass.
  store::to_kopecks(credit.amount);  // an amount the store cannot hold is this payment's fault
  return credit;
}

std::string describe(const store::PaymentRecord& payment) {
  return "YooKassa payment " + payment.provider_payment_id + " of user " +
         std::to_string(payment.user_id) + ", " + store::money_text(payment.amount);
}

}  // namespace

awaitable<ReconcileReport> reconcile_yookassa(yookassa::ApiClient& api, store::AccountStore& store,
                                              PassOptions options, Logger& log) {
  ReconcileReport report{.listed_what = "succeeded payments"};
  yookassa::PaymentListRequest page_request;
  page_request.status = "succeeded";
  page_request.created_at_gte = utc_text(options.since);
  page_request.limit = options.page_size;
  for (;;) {
    auto page = co_await api.list_payments(page_request);
    for (const auto& payment : page.items) {
      ++report.listed;
      std::optional<store::PaymentRecord> credit;
      try {
        credit = credit_of(payment, options.provider);
      } catch (const std::exception& e) {
        report.problems.push_back("YooKassa payment " + payment.id().value_or("(no id)") +
                                  " is left alone: " + e.what());
        continue;
      }
      if (!credit) {
        continue;
      }
      const auto credited =
          co_await store.find_payment(credit->provider, credit->provider_payment_id);
      if (credited) {
        if (credited->user_id != credit->user_id ||
            store::to_kopecks(credited->amount) != store::to_kopecks(credit->amount)) {
          report.problems.push_back(describe(*credit) + " was credited before to user " +
                                    std::to_string(credited->user_id) + " with " +
                                    store::money_text(credited->amount) + ": left as it is");
        }
        continue;
      }
      const auto* created_at = payment.fields().if_contains("created_at");
      MissingPayment missing{.payment = std::move(*credit),
                             .created_at = created_at != nullptr && created_at->is_string()
                                               ? std::string(created_at->get_string())
                                               : std::string()};
      if (options.apply) {
        auto record = missing.payment;
        if (options.success_message) {
          record.success_message = options.success_message(record);
        }
        try {
          missing.credited = co_await store.credit_payment(std::move(record));
        } catch (const store::CreditConflict& e) {
          // Credited with another user or amount since it was looked up.
          report.problems.push_back(e.what());
        }
        if (missing.credited) {
          ++report.credited;
          log.info("Reconciliation credited " + describe(missing.payment) +
                   ": no notification of it was credited");
        }
      }
      report.missing.push_back(std::move(missing));
    }
    if (!page.next_cursor) {
      break;
    }
    page_request.cursor = std::move(page.next_cursor);
  }
  co_return report;
}

}  // namespace host::reconcile
