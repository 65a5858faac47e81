#pragma once
#include "host/account_store/account_store.hpp"
#include "host/app/startup_checks.hpp"
#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"
#include "host/modules/host_names.hpp"
#include "host/modules/host_namespace.hpp"

namespace host::yookassa {
class Payment;
struct Configuration;
}  // namespace host::yookassa

namespace host::app {

// What the host modules the plug-ins import are made of.
struct HostServices {
  const Settings& settings;
  ConfigLookup config;  // `config`: the settings file's [config] and the environment
  // Checking only: a `config` name set nowhere is noted here and the load goes on.
  std::function<void(std::string_view)> config_missing;
  store::AccountStore& store;
  SuccessMessage success_message;  // queued with each credit
  CreditObserver credited;         // told of each credit, first or repeated
  RefundObserver refunded;         // told of each refund, first or repeated
  bot::BotTransport& bot;          // how the bot reaches Telegram
  names::SendPaymentSuccessNotification notifier;
  Logger& log;
  yookassa::Configuration& yookassa_configuration;
  yookassa::Payment& yookassa_payment;
};

// Fills `ns` with the host modules: config, database, handlers.texts, handlers.buttons.<name>
// for every captions table, handlers.payments.utils, logger, telegram (the bot) and the YooKassa
// client library.
void wire_host_namespace(HostNamespace& ns, const HostServices& services);

}  // namespace host::app
