#include "host/cli/repair.hpp"

#include <ostream>
#include <regex>
#include <stdexcept>

#include "host/account_store/account_store.hpp"
#include "host/account_store/money.hpp"
#include "host/app/notifier.hpp"
#include "host/app/runtime.hpp"
#include "host/cli/loaded.hpp"
#include "host/cli/task.hpp"
#include "host/cli/usage_error.hpp"
#include "host/reconcile/reconcile.hpp"
#include "host/text/convert.hpp"
#include "host/text/time.hpp"
#include "host/yookassa/client.hpp"

namespace host::cli {
namespace {

// Roubles as an operator types them, and kopecks at most: a typo such as 1500.0.0 or 15,00, or a
// third decimal, is refused rather than rounded into a credit nobody meant.
double manual_amount(const std::string& text) {
  static const std::regex roubles(R"([0-9]{1,12}(\.[0-9]{1,2})?)");
  if (!std::regex_match(text, roubles)) {
    throw UsageError(
        "--amount must be roubles with at most two digits of kopecks, "
        "such as 150 or 150.50, not '" +
        text + "'");
  }
  const auto amount = parse_float(text);
  if (amount <= 0) {
    throw UsageError("--amount must be more than 0");
  }
  return amount;
}

void check(const ManualCredit& credit) {
  if (credit.user <= 0) {
    throw UsageError("--user must be the user's Telegram id, a whole number above 0");
  }
  check_payment_id(credit.payment_id);
  check_reason(credit.reason, "credited by hand");
}

}  // namespace

int credit_by_hand(Settings settings, const Environment& env, Logger& log, ManualCredit credit,
                   std::ostream& out) {
  check(credit);
  const auto amount = manual_amount(credit.amount);
  const auto success_text = settings.payment_success_text;
  const auto runtime = loaded(std::move(settings), env, log, store::StoreAccess::write);
  provider_named(*runtime, credit.provider);

  store::PaymentRecord payment{.user_id = credit.user,
                               .amount = amount,
                               .provider = credit.provider,
                               .provider_payment_id = credit.payment_id,
                               .success_message = app::payment_success_text(success_text, amount),
                               .reason = credit.reason};
  const auto what = credit.provider + " payment " + credit.payment_id + " of user " +
                    std::to_string(credit.user) + ", " + store::money_text(amount);
  const bool credited = run_task(runtime->io(), runtime->store().credit_payment(payment));
  if (!credited) {
    out << what << " was credited before: nothing changed\n";
    return 0;
  }
  log.info("Credited by hand: " + what + ". Reason: " + credit.reason);
  out << "credited " << what << "; the user's message is queued for the bot to send\n";
  return 0;
}

namespace {

// The operator's line for each payment a reconciliation found missing.
void print(const ReconcileReport& report, UtcTime from, bool apply, std::ostream& out) {
  for (const auto& missing : report.missing) {
    out << missing.payment.provider_payment_id << "  user " << missing.payment.user_id << "  "
        << store::money_text(missing.payment.amount) << "  created " << missing.created_at
        << (missing.credited ? "  credited" : "") << "\n";
  }
  out << report.listed << " " << report.listed_what << " since " << utc_text(from) << ", "
      << report.missing.size() << " not in the store";
  if (apply) {
    out << ", " << report.credited << " credited now\n";
  } else {
    out << (report.missing.empty() ? "\n" : "; run again with --apply to credit them\n");
  }
  for (const auto& problem : report.problems) {
    out << "left alone: " << problem << "\n";
  }
}

// The host's own pass over the YooKassa API's payments.
ReconcileReport reconcile_yookassa(app::Runtime& runtime, const Settings::YooKassa& api_settings,
                                   std::string success_text, ReconcileRequest request,
                                   Logger& log) {
  yookassa::ApiClient api(runtime.io().get_executor(), runtime.yookassa_configuration(),
                          api_settings.api_url, api_settings.timeout);
  reconcile::PassOptions options{
      .provider = reconcile::kProvider,
      .since = request.since,
      .apply = request.apply,
      .success_message = [success_text = std::move(success_text)](
                             const store::PaymentRecord& p) -> std::optional<std::string> {
        return app::payment_success_text(success_text, p.amount);
      }};
  return run_task(runtime.io(),
                  reconcile::reconcile_yookassa(api, runtime.store(), std::move(options), log));
}

}  // namespace

int reconcile(Settings settings, const Environment& env, Logger& log, const std::string& provider,
              const std::string& since, bool apply, std::ostream& out) {
  const auto from = parse_utc_time(since);
  if (!from) {
    throw UsageError(
        "--since must be a date (2026-12-01, midnight UTC) or a date and time with its zone "
        "(2026-12-01T10:00:00Z, 2026-12-01T13:00:00+03:00), not '" +
        since + "'");
  }
  const auto success_text = settings.payment_success_text;
  const auto api_settings = settings.yookassa;
  const auto runtime = loaded(std::move(settings), env, log,
                              apply ? store::StoreAccess::write : store::StoreAccess::read);
  const auto& named = provider_named(*runtime, provider);
  const bool own_pass = provider == reconcile::kProvider;
  if (!named.record.operations.reconcile && !own_pass) {
    std::string able = reconcile::kProvider;
    for (const auto& other : runtime->providers()) {
      if (other.record.operations.reconcile) {
        able += ", " + other.record.name;
      }
    }
    throw UsageError("reconcile knows no payments API of " + provider +
                     "; it asks these providers: " + able);
  }
  if (!named.enabled) {
    throw std::invalid_argument("the " + provider +
                                " provider is not enabled: without its credentials there are "
                                "no payments to list");
  }
  const ReconcileRequest request{.since = *from, .apply = apply};
  const auto report = own_pass
                          ? reconcile_yookassa(*runtime, api_settings, success_text, request, log)
                          : run_task(runtime->io(), named.record.operations.reconcile(request));
  print(report, *from, apply, out);
  return 0;
}

}  // namespace host::cli
