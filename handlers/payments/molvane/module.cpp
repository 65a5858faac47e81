#include "host/modules/plugin.hpp"

#include "handlers/payments/molvane/molvane.hpp"
#include "handlers/payments/topup/load_once.hpp"

namespace molvane {
namespace bot = host::bot;

namespace {

// menu_trigger must stay equal to the menu's callback_data in provider_record, or pressing the
// YooMoney entry would not match this dialogue.
topup::Profile profile() {
  return {.module_path = kModulePath,
          .menu_trigger = "pay_yoomoney",
          .custom_amount_trigger = "enter_custom_amount_yoomoney",
          .amount_button_prefix = "yoomoney_",
          .amount_callback_prefix = "yoomoney_amount",
          .custom_amount_caption = "💰 Ввести свою сумму",
          .menu_back_caption = "⬅️ Назад",
          .prompt_back_caption = "🔙 Назад"};
}

// What the host needs to offer YooMoney: its webhook, its menu entry, and its settings.
host::ProviderRecord provider_record(const Settings& settings) {
  using Kind = host::SettingSpec::Kind;
  return {
      .name = kProvider,
      .enable_setting = "YOOMONEY_ENABLE",
      .webhook = "yoomoney_webhook",
      .menu = {.caption = "👛 ЮMoney", .callback_data = "pay_yoomoney"},
      .settings = {{.name = "YOOMONEY_ENABLE", .kind = Kind::flag},
                   {.name = "YOOMONEY_ID",
                    .required_when_enabled = true,
                    .meaning = "the number of the wallet that receives the payments"},
                   {.name = "YOOMONEY_SECRET_KEY",
                    .required_when_enabled = true,
                    .secret = true,
                    .meaning = "set the wallet's notification secret, or anyone could sign a "
                               "payment notification"},
                   {.name = "YOOMONEY_QUICKPAY_URL",
                    .meaning = "the scheme and host of YooMoney's quick-pay form"}},
      .sandbox = {.emulator = "yoomoney",
                  .values = {{"wallet", topup::as_text(settings.YOOMONEY_ID)},
                             {"notification_secret", topup::as_text(settings.YOOMONEY_SECRET_KEY)},
                             {"quickpay_url", topup::as_text(settings.YOOMONEY_QUICKPAY_URL)}}},
      .notification_id = "operation_id",
  };
}

}  // namespace

void initialise(const host::HostNamespace& host, host::ModuleObject& module) {
  // Names from the host: the settings first, then what both modules take.
  const auto& config = host.import("config");
  auto m = std::make_shared<Module>();
  // The quick-pay address has a fallback, kQuickPayUrl; the other three are taken from config as
  // they are.
  m->settings = {
      .YOOMONEY_ENABLE = config.value("YOOMONEY_ENABLE"),
      .YOOMONEY_ID = config.value("YOOMONEY_ID"),
      .YOOMONEY_SECRET_KEY = config.value("YOOMONEY_SECRET_KEY"),
      .YOOMONEY_QUICKPAY_URL = topup::setting_or(config, "YOOMONEY_QUICKPAY_URL", kQuickPayUrl)};
  m->host = topup::HostImports::bind(host);

  auto router = std::make_shared<bot::Router>();

  // The switch affects only this log line: the handlers and the provider record are set up either
  // way.
  if (topup::truthy(m->settings.YOOMONEY_ENABLE)) {
    m->host.logger->debug("Account ID: " + topup::as_text(m->settings.YOOMONEY_ID));
  }

  auto dialogue = std::make_shared<topup::Dialogue>(topup::Dialogue{
      .profile = profile(),
      .host = m->host,
      .states = topup::ReplenishBalanceState("yoomoney"),
      .send_payment_offer = [m](const bot::Message& target, std::int64_t amount,
                                std::int64_t customer_id, const std::optional<bot::User>&) {
        return send_payment_offer(*m, target, amount, customer_id);
      }});

  // The handler receives *m by reference, and the captured pointer keeps that object alive for as
  // long as the closure exists.
  topup::bind_handlers(
      module, router, dialogue, "yoomoney_webhook",
      [m](const host::http::Request& request) { return yoomoney_webhook(*m, request); });
  module.provider = provider_record(m->settings);
}

}  // namespace molvane

namespace {
bool initialised = false;
}

TOPUP_MODULE_ENTRY {
  topup::initialise_once(initialised, molvane::kModulePath,
                         [&] { molvane::initialise(host, module); });
}
