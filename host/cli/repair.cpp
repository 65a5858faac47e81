#include "host/cli/repair.hpp"

#include <ostream>
#include <regex>
#include <stdexcept>

#include "host/account_store/account_store.hpp"
#include "host/account_store/money.hpp"
#include "host/app/notifier.hpp"
#include "host/app/runtime.hpp"
#include "host/cli/task.hpp"
#include "host/cli/usage_error.hpp"
#include "host/reconcile/reconcile.hpp"
#include "host/text/convert.hpp"
#include "host/text/time.hpp"
#include "host/yookassa/client.hpp"

namespace host::cli {
namespace {

// The runtime with its modules loaded, as check-config loads it: the providers, their
// credentials and the account store (as `access` says, beside a bot that may be running), and
// nothing started. Throws SettingsError listing every module that does not load and every
// `config` name set nowhere.
std::unique_ptr<app::Runtime> loaded(Settings settings, const Environment& env, Logger& log,
                                     store::StoreAccess access) {
  auto runtime = std::make_unique<app::Runtime>(std::move(settings), env, log,
                                                app::RuntimeOptions{.store_access = access});
  runtime->load();
  if (auto problems = runtime->import_problems(); !problems.empty()) {
    throw SettingsError(std::move(problems));
  }
  return runtime;
}

const app::Provider& provider_named(const app::Runtime& runtime, const std::string& name) {
  std::string offered;
  for (const auto& provider : runtime.providers()) {
    if (provider.record.name == name) {
      return provider;
    }
    offered += (offered.empty() ? "" : ", ") + provider.record.name;
  }
  throw UsageError(
      "no loaded module offers a provider named '" + name + "'" +
      (offered.empty() ? std::string(": none offers any") : " (the loaded ones: " + offered + ")"));
}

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

bool printable(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

void check(const ManualCredit& credit) {
  if (credit.user <= 0) {
    throw UsageError("--user must be the user's Telegram id, a whole number above 0");
  }
  if (credit.payment_id.empty() || !printable(credit.payment_id) ||
      credit.payment_id.front() == ' ' || credit.payment_id.back() == ' ') {
    throw UsageError(
        "--payment-id must be the provider's id of the payment as it shows it, with no blanks "
        "around it and no control characters");
  }
  if (credit.reason.find_first_not_of(" \t") == std::string::npos || !printable(credit.reason)) {
    throw UsageError(
        "--reason must say, on one line, why the payment is credited by hand (it is kept with "
        "the payment)");
  }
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

int reconcile(Settings settings, const Environment& env, Logger& log, const std::string& provider,
              const std::string& since, bool apply, std::ostream& out) {
  if (provider != reconcile::kProvider) {
    throw UsageError("reconcile knows the payments API of " + std::string(reconcile::kProvider) +
                     " only, not '" + provider + "'");
  }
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
  if (!provider_named(*runtime, provider).enabled) {
    throw std::invalid_argument("the " + provider +
                                " provider is not enabled: without its credentials there are "
                                "no payments to list");
  }
  yookassa::ApiClient api(runtime->io().get_executor(), runtime->yookassa_configuration(),
                          api_settings.api_url, api_settings.timeout);
  reconcile::PassOptions options{
      .provider = provider,
      .since = *from,
      .apply = apply,
      .success_message =
          [&success_text](const store::PaymentRecord& p) -> std::optional<std::string> {
        return app::payment_success_text(success_text, p.amount);
      }};
  const auto report = run_task(
      runtime->io(), reconcile::reconcile_yookassa(api, runtime->store(), std::move(options), log));

  for (const auto& missing : report.missing) {
    out << missing.payment.provider_payment_id << "  user " << missing.payment.user_id << "  "
        << store::money_text(missing.payment.amount) << "  created " << missing.created_at
        << (missing.credited ? "  credited" : "") << "\n";
  }
  out << report.listed << " succeeded payments since " << utc_text(*from) << ", "
      << report.missing.size() << " not in the store";
  if (apply) {
    out << ", " << report.credited << " credited now\n";
  } else {
    out << (report.missing.empty() ? "\n" : "; run again with --apply to credit them\n");
  }
  for (const auto& problem : report.problems) {
    out << "left alone: " << problem << "\n";
  }
  return 0;
}

}  // namespace host::cli
