#include "host/modules/plugin.hpp"

#include "handlers/payments/tavrix/tavrix.hpp"
#include "handlers/payments/topup/load_once.hpp"

namespace tavrix {
namespace bot = host::bot;
namespace names = host::names;

namespace {

topup::Profile profile(const Captions& captions) {
  return {.module_path = kModulePath,
          .menu_trigger = "pay_yookassa",
          .custom_amount_trigger = "enter_custom_amount_yookassa",
          .amount_button_prefix = "yookassa_",
          .amount_callback_prefix = "yookassa_amount|",
          .custom_amount_caption = captions.CUSTOM_SUM,
          .menu_back_caption = captions.BACK,
          .prompt_back_caption = captions.BACK,
          .typed_path_guard =
              topup::TypedPathGuard{.log_prefix = "Ошибка при создании платежа: ",
                                    .answer = "Произошла ошибка при создании платежа."}};
}

std::string caption(const host::HostModule& buttons, std::string_view name) {
  return topup::as_text(buttons.value(name));
}

// What the host needs to offer YooKassa: its webhook, its menu entry, and its settings.
host::ProviderRecord provider_record(const Settings& settings) {
  using Kind = host::SettingSpec::Kind;
  return {
      .name = kProvider,
      .enable_setting = "YOOKASSA_ENABLE",
      .webhook = "yookassa_webhook",
      .menu = {.caption = "💳 ЮKassa", .callback_data = "pay_yookassa"},
      .settings = {{.name = "REDIRECT_LINK",
                    .required_when_enabled = true,
                    .meaning = "where YooKassa sends the payer back after paying, e.g. the bot's "
                               "https://t.me/ link"},
                   {.name = "YOOKASSA_ENABLE", .kind = Kind::flag},
                   {.name = "YOOKASSA_SECRET_KEY",
                    .required_when_enabled = true,
                    .secret = true,
                    .meaning = "the API secret key of the shop"},
                   {.name = "YOOKASSA_SHOP_ID",
                    .kind = Kind::integer,
                    .required_when_enabled = true,
                    .meaning = "the shop id from the YooKassa profile"},
                   {.name = "YOOKASSA_RECEIPT_EMAIL_DOMAIN",
                    .meaning = "receipts go to <chat id>@<this domain>"}},
      .sandbox = {.emulator = "yookassa",
                  .values = {{"shop_id", topup::as_text(settings.YOOKASSA_SHOP_ID)},
                             {"secret_key", topup::as_text(settings.YOOKASSA_SECRET_KEY)}}},
      .notification_id = "/object/id",
      .warnings =
          [test_key = topup::truthy(settings.YOOKASSA_ENABLE) &&
                      topup::as_text(settings.YOOKASSA_SECRET_KEY).starts_with("test_")] {
            return test_key ? std::vector<std::string>{
                              "The YooKassa secret key is a test key (it begins with test_): "
                              "payments go to a test shop and no money arrives. Use the shop's "
                              "live key in production."}
                        : std::vector<std::string>{};
          },
  };
}

}  // namespace

void initialise(const host::HostNamespace& host, host::ModuleObject& module) {
  // Names from the host: the YooKassa client, the captions, the settings, then what both
  // modules take.
  auto m = std::make_shared<Module>();
  const auto& yookassa = host.import("yookassa");
  m->Configuration = &yookassa.object<names::ConfigurationRef>("Configuration").get();
  m->Payment = &yookassa.object<names::PaymentRef>("Payment").get();
  const auto& buttons = host.import("handlers.buttons.yookassa");
  m->captions = {.BACK = caption(buttons, "BACK"),
                 .PAY = caption(buttons, "PAY"),
                 .CUSTOM_SUM = caption(buttons, "CUSTOM_SUM")};
  const auto& config = host.import("config");
  m->settings = {.REDIRECT_LINK = config.value("REDIRECT_LINK"),
                 .YOOKASSA_ENABLE = config.value("YOOKASSA_ENABLE"),
                 .YOOKASSA_SECRET_KEY = config.value("YOOKASSA_SECRET_KEY"),
                 .YOOKASSA_SHOP_ID = config.value("YOOKASSA_SHOP_ID"),
                 .YOOKASSA_RECEIPT_EMAIL_DOMAIN = topup::setting_or(
                     config, "YOOKASSA_RECEIPT_EMAIL_DOMAIN", kReceiptEmailDomain)};
  m->host = topup::HostImports::bind(host);

  auto router = std::make_shared<bot::Router>();

  if (topup::truthy(m->settings.YOOKASSA_ENABLE)) {
    m->Configuration->account_id = topup::as_text(m->settings.YOOKASSA_SHOP_ID);
    m->Configuration->secret_key = topup::as_text(m->settings.YOOKASSA_SECRET_KEY);
    m->host.logger->debug("Account ID: " + topup::as_text(m->settings.YOOKASSA_SHOP_ID));
  }

  auto dialogue = std::make_shared<topup::Dialogue>(topup::Dialogue{
      .profile = profile(m->captions),
      .host = m->host,
      .states = topup::ReplenishBalanceState("yookassa"),
      .send_payment_offer = [m](const bot::Message& target, std::int64_t amount,
                                std::int64_t customer_id, const std::optional<bot::User>& payer) {
        return send_payment_offer(*m, target, amount, customer_id, payer.value().full_name());
      }});

  topup::bind_handlers(
      module, router, dialogue, "yookassa_webhook",
      [m](const host::http::Request& request) { return yookassa_webhook(*m, request); });
  module.provider = provider_record(m->settings);
}

}  // namespace tavrix

namespace {
bool initialised = false;
}

TOPUP_MODULE_ENTRY {
  topup::initialise_once(initialised, tavrix::kModulePath,
                         [&] { tavrix::initialise(host, module); });
}
