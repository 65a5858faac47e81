#pragma once
#include <cstdint>
#include <optional>

#include <boost/json/value.hpp>

#include "handlers/payments/stars/price.hpp"
#include "handlers/payments/topup/dialogue.hpp"
#include "host/bot_framework/transport.hpp"
#include "host/modules/host_names.hpp"
#include "host/modules/host_namespace.hpp"
#include "host/modules/module_object.hpp"

// Top-up in Telegram Stars: an invoice in XTR sent into the chat, the pre-checkout query answered
// at once, and the balance credited once per Telegram payment, keyed by its charge id; refunds
// give the Stars back and take the roubles from the balance.
namespace stars {

inline constexpr const char* kModulePath = "handlers.payments.stars";
inline constexpr const char* kProvider = "stars";
inline constexpr const char* kCurrency = "XTR";

// The module's settings, taken from the host's `config` at load.
struct Settings {
  boost::json::value STARS_ENABLE;
  boost::json::value STARS_RUB_PER_STAR;
};

// The module-level objects, made at load and then only read.
struct Module {
  Settings settings;
  std::optional<Rate> rate;  // none while STARS_RUB_PER_STAR is empty
  // Asked at each pre-checkout query whether the provider is still on: the host switches on a
  // provider it emulates (the sandbox) after the modules have loaded.
  const host::HostModule* config = nullptr;
  topup::HostImports host;
  host::names::FindPayment find_payment;
  host::names::RefundPayment refund_payment;
  host::bot::BotTransport* bot = nullptr;  // Telegram, outside an update's handler

  bool enabled() const;
};

void initialise(const host::HostNamespace& host, host::ModuleObject& module);

// The provider step: the invoice for `amount` roubles, priced at the rate of now.
host::awaitable<void> send_invoice(const Module& m, const host::bot::Message& target,
                                   std::int64_t amount, std::int64_t customer_id);

// The handlers of Telegram's side of a payment, bound to the module's router.
host::awaitable<void> answer_pre_checkout(const Module& m,
                                          const host::bot::PreCheckoutQuery& query);
host::awaitable<void> credit_payment(const Module& m, const host::bot::Message& message);
host::awaitable<void> debit_refund(const Module& m, const host::bot::Message& message);

// The operator's operations of the provider record.
host::awaitable<host::store::RefundResult> refund(const Module& m,
                                                  host::store::StoredPayment payment,
                                                  std::string reason);
host::awaitable<host::ReconcileReport> reconcile(const Module& m, host::ReconcileRequest request);

// What the user is told when a refund takes `roubles` from the balance.
std::string refund_text(double roubles);

}  // namespace stars
