#include "host/app/namespace.hpp"

#include "host/yookassa/payment.hpp"

namespace host::app {

void wire_host_namespace(HostNamespace& ns, const HostServices& services) {
  auto& config = ns.add("config");
  config.set_resolver(services.config);
  if (services.config_missing) {
    config.on_missing(services.config_missing);
  }
  add_database_module(ns, services.store, services.success_message, services.credited,
                      services.refunded);
  auto& texts = ns.add("handlers.texts");
  for (const auto& [name, value] : services.settings.texts) {
    texts.set(std::string(name), value);
  }
  for (const auto& [table, captions] : services.settings.buttons) {
    auto& buttons = ns.add("handlers.buttons." + table);
    for (const auto& [name, value] : captions) {
      buttons.set(std::string(name), value);
    }
  }
  ns.add("handlers.payments.utils")
      .set_object("send_payment_success_notification", services.notifier);
  ns.add("logger").set_object("logger", std::ref(services.log));
  ns.add("telegram").set_object("bot", names::BotRef(services.bot));
  ns.add("yookassa")
      .set_object("Configuration", std::ref(services.yookassa_configuration))
      .set_object("Payment", names::PaymentRef(services.yookassa_payment));
}

}  // namespace host::app
