#include "host/modules/plugin.hpp"

#include "handlers/payments/stars/payload.hpp"
#include "handlers/payments/stars/stars.hpp"
#include "handlers/payments/topup/load_once.hpp"
#include "host/text/convert.hpp"

namespace stars {
namespace bot = host::bot;
namespace json = boost::json;
namespace names = host::names;

namespace {

topup::Profile profile() {
  return {.module_path = kModulePath,
          .menu_trigger = "pay_stars",
          .custom_amount_trigger = "enter_custom_amount_stars",
          .amount_button_prefix = "stars_",
          .amount_callback_prefix = "stars_amount|",
          .custom_amount_caption = "💰 Ввести свою сумму",
          .menu_back_caption = "⬅️ Назад",
          .prompt_back_caption = "⬅️ Назад",
          .typed_path_guard =
              topup::TypedPathGuard{.log_prefix = "Ошибка при выставлении счёта: ",
                                    .answer = "Не удалось выставить счёт. Попробуйте позже."}};
}

// The host's amount options with their price in Stars: "100 ₽ · 56 ⭐". An option whose data
// names no amount keeps its caption.
json::value priced_options(const json::value& options, const std::optional<Rate>& rate) {
  json::array priced;
  for (const auto& entry : options.as_array()) {
    auto option = entry.as_object();
    const auto data = topup::as_text(option.at("callback_data"));
    const auto bar = data.find('|');
    if (rate && bar != std::string::npos) {
      try {
        const auto amount = host::parse_int(std::string_view(data).substr(bar + 1));
        option["text"] = std::string(option.at("text").as_string()) + " · " +
                         std::to_string(stars_for(amount, *rate)) + " ⭐";
      } catch (const std::exception&) {
        // Not an amount this module can price: the caption stays as the host gave it.
      }
    }
    priced.push_back(std::move(option));
  }
  return priced;
}

// What the host needs to offer Stars: its menu entry, its settings, the sandbox's stand-in
// (Telegram's own checkout) and the operator's refund and reconciliation. It has no webhook:
// its payments come as Telegram updates.
host::ProviderRecord provider_record(std::shared_ptr<const Module> m) {
  using Kind = host::SettingSpec::Kind;
  return {
      .name = kProvider,
      .enable_setting = "STARS_ENABLE",
      .menu = {.caption = "⭐ Telegram Stars", .callback_data = "pay_stars"},
      .settings = {{.name = "STARS_ENABLE", .kind = Kind::flag},
                   {.name = "STARS_RUB_PER_STAR",
                    .required_when_enabled = true,
                    .meaning = "the roubles one Star is worth to you, such as \"1.80\": a top-up "
                               "costs its roubles divided by this, rounded up"}},
      .sandbox = {.emulator = "telegram_invoices"},
      .operations = {
          .refund =
              [m](host::store::StoredPayment payment, std::string reason) {
                return refund(*m, std::move(payment), std::move(reason));
              },
          .reconcile = [m](host::ReconcileRequest request) { return reconcile(*m, request); }}};
}

}  // namespace

void initialise(const host::HostNamespace& host, host::ModuleObject& module) {
  // Names from the host: the settings, what the top-up dialogue takes, the refunds and the bot.
  const auto& config = host.import("config");
  auto m = std::make_shared<Module>();
  m->settings = {.STARS_ENABLE = config.value("STARS_ENABLE"),
                 .STARS_RUB_PER_STAR = config.value("STARS_RUB_PER_STAR")};
  if (const auto rate = topup::as_text(m->settings.STARS_RUB_PER_STAR); !rate.empty()) {
    m->rate = Rate::parse(rate);
  }
  m->config = &config;
  m->host = topup::HostImports::bind(host);
  const auto& database = host.import("database");
  m->find_payment = database.object<names::FindPayment>("find_payment");
  m->refund_payment = database.object<names::RefundPayment>("refund_payment");
  m->bot = &host.import("telegram").object<names::BotRef>("bot").get();

  if (topup::truthy(m->settings.STARS_ENABLE) && m->rate) {
    m->host.logger->debug("Rate: " + m->rate->roubles_text() + " ₽ per Star");
  }

  auto imports = m->host;
  imports.PAYMENT_OPTIONS = priced_options(imports.PAYMENT_OPTIONS, m->rate);
  auto dialogue = std::make_shared<topup::Dialogue>(topup::Dialogue{
      .profile = profile(),
      .host = std::move(imports),
      .states = topup::ReplenishBalanceState("stars"),
      .send_payment_offer = [m](const bot::Message& target, std::int64_t amount,
                                std::int64_t customer_id, const std::optional<bot::User>&) {
        return send_invoice(*m, target, amount, customer_id);
      }});

  auto router = std::make_shared<bot::Router>();
  const auto ours = bot::F.invoice_payload.startswith(kPayloadPrefix);
  router->pre_checkout_query(
      ours, [m](const bot::PreCheckoutQuery& query) { return answer_pre_checkout(*m, query); });
  router->successful_payment(ours, [m](const bot::Message& message, bot::FSMContext&) {
    return credit_payment(*m, message);
  });
  router->refunded_payment(ours, [m](const bot::Message& message, bot::FSMContext&) {
    return debit_refund(*m, message);
  });
  topup::bind_handlers(module, router, dialogue);
  module.provider = provider_record(m);
}

}  // namespace stars

namespace {
bool initialised = false;
}

TOPUP_MODULE_ENTRY {
  topup::initialise_once(initialised, stars::kModulePath, [&] { stars::initialise(host, module); });
}
