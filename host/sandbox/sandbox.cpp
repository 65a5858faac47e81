#include "host/sandbox/sandbox.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "host/app/runtime.hpp"
#include "host/http/server.hpp"
#include "host/sandbox/chat_api.hpp"
#include "host/sandbox/chat_log.hpp"
#include "host/sandbox/chat_transport.hpp"
#include "host/sandbox/events.hpp"
#include "host/sandbox/listen.hpp"
#include "host/sandbox/payment_pages.hpp"
#include "host/yookassa/emulator.hpp"

namespace host::sandbox {
namespace {

namespace json = boost::json;

constexpr const char* kYooKassaPrefix = "/sandbox/yookassa";

std::string text_of(const std::optional<json::value>& value) {
  if (!value || value->is_null()) {
    return {};
  }
  return value->is_string() ? std::string(value->get_string()) : json::serialize(*value);
}

// The providers' credentials: the configured ones, or stand-ins where none are set. The
// emulators check them exactly as the providers would.
struct Credentials {
  std::string shop_id;
  std::string shop_secret;
  std::string wallet;
  std::string wallet_secret;
};

Credentials credentials(const Settings& settings, const Environment& env) {
  const auto value_or = [&](std::string_view name, std::string fallback) {
    auto text = text_of(settings.config_value(name, env));
    return text.empty() || text == "0" ? fallback : text;
  };
  return {.shop_id = value_or("YOOKASSA_SHOP_ID", "sandbox-shop"),
          .shop_secret = value_or("YOOKASSA_SECRET_KEY", "sandbox-secret"),
          .wallet = value_or("YOOMONEY_ID", "4100100000000001"),
          .wallet_secret = value_or("YOOMONEY_SECRET_KEY", "sandbox-notification-secret")};
}

Settings on_loopback(Settings settings, const LoopbackListen& where) {
  settings.http.listen = where.listen();
  return settings;
}

}  // namespace

struct Sandbox::Impl {
  Impl(Settings settings, Environment env, Logger& log_)
      : log(log_),
        where(loopback_listen(settings.http.listen)),
        keys(credentials(settings, env)),
        routes(settings.routes),
        chats(std::make_shared<ChatLog>()),
        emulator(std::make_shared<yookassa::Emulator>(yookassa::EmulatorOptions{
            .account_id = keys.shop_id,
            .secret_key = keys.shop_secret,
            .confirmation_url_base = where.base_url() + kYooKassaPrefix + "/pay?id="})),
        runtime(on_loopback(std::move(settings), where), std::move(env), log) {}

  Logger& log;
  const LoopbackListen where;
  const Credentials keys;
  const Settings::Routes routes;
  std::shared_ptr<ChatLog> chats;
  std::shared_ptr<yookassa::Emulator> emulator;
  // Last: it goes first, with its event loop, while what its routes use is still there.
  app::Runtime runtime;
};

Sandbox::Sandbox(Settings settings, Environment env, Logger& log)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(env), log)) {
  auto& d = *impl_;
  d.log.warning("SANDBOX MODE: no real payments; the Telegram API and the providers are emulated");
  const auto base = d.where.base_url();
  d.runtime.set_transport(std::make_unique<ChatTransport>(d.chats));
  d.runtime.set_yookassa_api_url(base + kYooKassaPrefix);
  d.runtime.override_config("YOOKASSA_ENABLE", true);
  d.runtime.override_config("YOOKASSA_SHOP_ID", json::string(d.keys.shop_id));
  d.runtime.override_config("YOOKASSA_SECRET_KEY", json::string(d.keys.shop_secret));
  d.runtime.override_config("YOOMONEY_ENABLE", true);
  d.runtime.override_config("YOOMONEY_ID", json::string(d.keys.wallet));
  d.runtime.override_config("YOOMONEY_SECRET_KEY", json::string(d.keys.wallet_secret));
  d.runtime.override_config("YOOMONEY_QUICKPAY_URL", json::string(base + "/sandbox/yoomoney"));
  // Where YooKassa sends the payer back after paying: the chat.
  d.runtime.override_config("REDIRECT_LINK", json::string(chat_url()));
  // The chat page's pending event requests end at once, so stopping does not wait for them.
  d.runtime.on_stop([chats = d.chats] { chats->close(); });
}

Sandbox::~Sandbox() = default;

void Sandbox::load() {
  auto& d = *impl_;
  d.runtime.load();
  auto& server = d.runtime.server();
  d.emulator->mount(server, kYooKassaPrefix);
  mount_events(server, d.chats);
  mount_chat(server, std::make_shared<ChatSite>(d.chats, d.runtime.dispatcher(), d.runtime.store(),
                                                d.runtime.io().get_executor()));
  const auto site =
      std::make_shared<const PaymentSite>(PaymentSite{.log = d.log,
                                                      .base_url = d.where.base_url(),
                                                      .yookassa_webhook = d.routes.yookassa,
                                                      .yoomoney_webhook = d.routes.yoomoney,
                                                      .yoomoney_secret = d.keys.wallet_secret,
                                                      .emulator = d.emulator});
  mount_yookassa_pages(server, site);
  mount_yoomoney_pages(server, site);
}

std::vector<std::string> Sandbox::problems() const {
  return impl_->runtime.problems();
}

void Sandbox::start() {
  impl_->runtime.start();
  impl_->log.info("Sandbox: open " + chat_url());
}

void Sandbox::run() {
  impl_->runtime.run();
}

std::string Sandbox::chat_url() const {
  return impl_->where.base_url() + "/sandbox/";
}

app::Runtime& Sandbox::runtime() {
  return impl_->runtime;
}

}  // namespace host::sandbox
