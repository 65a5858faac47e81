#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/account_store/account_store.hpp"
#include "host/bot_framework/router.hpp"
#include "host/bot_framework/state.hpp"
#include "host/http/request.hpp"
#include "host/http/response.hpp"
#include "host/logger/logger.hpp"
#include "host/text/time.hpp"

namespace host {

using HttpHandler = std::function<awaitable<http::Response>(const http::Request&)>;

// One name a module imports from the host's `config`, as the module reads it.
struct SettingSpec {
  enum class Kind {
    flag,     // true or false
    integer,  // a whole number (a text of digits in the environment)
    text,
  };
  std::string name;  // "SHOP_ID"
  Kind kind = Kind::text;
  // Must be set (not empty, not 0) while the provider is enabled, or the bot must not start.
  bool required_when_enabled = false;
  // Never written to a log: the host redacts its value wherever it would appear.
  bool secret = false;
  // What to put there, for the operator: "the shop id from the provider's profile".
  std::string meaning;
};

// The entry of a provider in the host's choice of payment methods.
struct MenuEntry {
  std::string caption;        // "💳 Card"
  std::string callback_data;  // the module's menu trigger, "pay_card"
};

// What the sandbox needs to stand in for the provider: which of its emulators, and the values
// the module took at load that the emulator must agree with (credentials, the address of the
// provider's payment page).
struct SandboxEmulation {
  std::string emulator;                       // the emulator's name, "card"
  std::map<std::string, std::string> values;  // by role, e.g. "notification_secret"
};

// What the operator asks of a provider's reconciliation: the payments made since `since` that the
// store has no credit of, and with `apply` their credit.
struct ReconcileRequest {
  UtcTime since;
  bool apply = false;
};

// A payment the provider reports paid that the store has no credit of.
struct MissingPayment {
  store::PaymentRecord payment;  // as its notification would have credited it
  std::string created_at;        // as the provider gave it
  bool credited = false;         // by this pass
};

struct ReconcileReport {
  std::string listed_what;  // what was listed, for the operator: "succeeded payments"
  std::size_t listed = 0;
  std::vector<MissingPayment> missing;  // in the order the provider listed them
  std::size_t credited = 0;
  // Payments of the bot's users left alone, each with the reason.
  std::vector<std::string> problems;
};

// The operator's operations on a provider's payments, where the provider offers them.
struct ProviderOperations {
  // topup-bot refund: gives the payment back through the provider, then takes it from the
  // balance (store::AccountStore::refund_payment) with the user's message. Throws what the
  // provider answers when it refuses.
  std::function<awaitable<store::RefundResult>(store::StoredPayment payment, std::string reason)>
      refund;
  // topup-bot reconcile <name>: asks the provider for its paid payments and compares.
  std::function<awaitable<ReconcileReport>(ReconcileRequest request)> reconcile;
};

// Everything the host needs to offer a payment provider, published by the module that adds it:
// the host mounts its webhook, lists it in the payment menu, checks its settings before start and
// emulates it in the sandbox, all from this record and without knowing the provider.
struct ProviderRecord {
  std::string name;            // "card": the key of its route in [routes], and its label
  std::string enable_setting;  // the flag that switches the provider on
  // The name of its webhook handler in the module's http_handlers; empty for a provider whose
  // payments come as Telegram updates, which has no route.
  std::string webhook;
  MenuEntry menu;
  std::vector<SettingSpec> settings;  // every name the module imports from `config`
  SandboxEmulation sandbox;
  // Where a notification names itself, for the host's line on one it refuses: a form field
  // ("operation_id"), or a JSON pointer into a JSON body ("/object/id"). Empty: not named.
  std::string notification_id;
  ProviderOperations operations;
  // What the operator should hear before the bot runs with this provider (a test key, say): each
  // a sentence, logged as a warning by `run`.
  std::function<std::vector<std::string>()> warnings;
};

// What a loaded plug-in module exposes to the host: the names the host uses.
struct ModuleObject {
  std::string path;  // dotted, e.g. "handlers.payments.card"
  std::shared_ptr<const bot::Router> router;
  std::map<std::string, HttpHandler, std::less<>> http_handlers;  // by name, e.g. "card_webhook"
  std::optional<bot::StatesGroup> states;
  std::optional<ProviderRecord> provider;  // set by a module that adds a way to pay
};

// The one symbol a plug-in module exports: it runs the module's initialisation into `module`.
inline constexpr const char* kModuleEntryPoint = "topup_module_init";
using ModuleEntryPoint = void (*)(const class HostNamespace& host, ModuleObject& module);

}  // namespace host

// Declares a module's entry point (the only symbol it exports).
#define TOPUP_MODULE_ENTRY                                                  \
  extern "C" __attribute__((visibility("default"))) void topup_module_init( \
      const ::host::HostNamespace& host, ::host::ModuleObject& module)
