#include "host/app/runtime.hpp"

#include <thread>

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>

#include "host/account_store/sqlite_store.hpp"
#include "host/app/host_menu.hpp"
#include "host/app/notifier.hpp"
#include "host/app/outbox.hpp"
#include "host/bot_framework/dispatcher.hpp"
#include "host/dialogue_storage/memory_storage.hpp"
#include "host/http/server.hpp"
#include "host/modules/host_names.hpp"
#include "host/modules/loader.hpp"
#include "host/telegram/bot_api.hpp"
#include "host/telegram/poller.hpp"
#include "host/telegram/webhook.hpp"
#include "host/text/convert.hpp"
#include "host/text/setting_value.hpp"
#include "host/yookassa/client.hpp"

namespace host::app {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(10);
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr const char* kTavrix = "handlers.payments.tavrix";
constexpr const char* kMolvane = "handlers.payments.molvane";

std::string sqlite_path(const Settings& settings) {
  return settings.store.accounts.substr(7);
}

// A setting the modules import, read by the same rules as the modules read it.
bool truthy(const std::optional<json::value>& value) {
  return value && host::truthy(*value);
}

std::string text_of(const std::optional<json::value>& value) {
  return value ? host::as_text(*value) : std::string();
}

// The transport of a host that has no Telegram token: start-up refuses to run with it, and
// check-config can still load everything.
class NoTransport final : public bot::BotTransport {
 public:
  awaitable<void> send_message(std::int64_t, std::string,
                               std::optional<bot::InlineKeyboardMarkup>) override {
    throw std::runtime_error("no Telegram bot token is set");
    co_return;
  }
  awaitable<void> answer_callback_query(std::string) override {
    throw std::runtime_error("no Telegram bot token is set");
    co_return;
  }
};

// An event loop on a thread of its own, for work that must not take the main loop's time.
class LoopThread {
 public:
  // `name` (15 characters at most) shows in top and perf.
  explicit LoopThread(const char* name)
      : work_(asio::make_work_guard(io_)), thread_([this, name] {
          pthread_setname_np(pthread_self(), name);
          io_.run();
        }) {}
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  asio::io_context& io() { return io_; }
  // Drops what is still queued on the loop and joins the thread.
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

struct Runtime::Impl {
  Impl(Settings s, Environment e, Logger& l)
      : settings(std::move(s)),
        env(std::move(e)),
        log(l),
        server(
            io.get_executor(),
            [&] {
              return http::ServerOptions{.listen = settings.http.listen,
                                         .max_body_bytes = settings.http.max_body_bytes,
                                         .max_connections = settings.http.max_connections};
            }(),
            log) {}

  ~Impl() {
    // The sends in flight use the outbox and its Bot API client: their thread stops first.
    if (send_loop) {
      send_loop->stop();
    }
  }

  // Users' messages that no one waits for go out through the outbox: with the Telegram Bot API
  // from a thread and a client of their own, so that sending them takes nothing from the event
  // loop; with any other transport on the event loop.
  void build_outbox() {
    if (bot_api) {
      send_loop = std::make_unique<LoopThread>("topup-send");
      send_api = std::make_unique<telegram::BotApi>(send_loop->io().get_executor(),
                                                    settings.telegram.api_url,
                                                    settings.telegram.token, log, kRequestTimeout);
      outbox = std::make_unique<Outbox>(send_loop->io().get_executor(), *send_api, log);
    } else {
      outbox = std::make_unique<Outbox>(io.get_executor(), *transport, log);
    }
  }

  std::optional<json::value> config(std::string_view name) const {
    if (const auto* overridden = config_overrides.if_contains(name)) {
      return *overridden;
    }
    return settings.config_value(name, env);
  }
  bool loaded(std::string_view path) const {
    for (const auto& m : modules) {
      if (m->path == path) {
        return true;
      }
    }
    return false;
  }
  bool yookassa_on() const { return loaded(kTavrix) && truthy(config("YOOKASSA_ENABLE")); }
  bool yoomoney_on() const { return loaded(kMolvane) && truthy(config("YOOMONEY_ENABLE")); }

  void build_namespace() {
    auto& config_module = ns.add("config");
    config_module.set_resolver([this](std::string_view name) { return config(name); });
    add_database_module(ns, *store);
    auto& texts = ns.add("handlers.texts");
    for (const auto& [name, value] : settings.texts) {
      texts.set(std::string(name), value);
    }
    auto& buttons = ns.add("handlers.buttons.yookassa");
    for (const auto& [name, value] : settings.buttons_yookassa) {
      buttons.set(std::string(name), value);
    }
    ns.add("handlers.payments.utils")
        .set_object("send_payment_success_notification",
                    payment_success_notifier(*outbox, settings.payment_success_text));
    ns.add("logger").set_object("logger", std::ref(log));
    ns.add("yookassa")
        .set_object("Configuration", std::ref(yookassa_configuration))
        .set_object("Payment", names::PaymentRef(*yookassa));
  }

  void mount_routes() {
    server.route("GET", "/healthz", [this](const http::Request&) -> awaitable<http::Response> {
      co_return http::Response{.status = ready ? 200u : 503u,
                               .body = ready ? "ok" : "starting",
                               .content_type = "text/plain"};
    });
    // A provider's notifications are taken only while that provider is enabled.
    for (const auto& module : modules) {
      for (const auto& [name, handler] : module->http_handlers) {
        if (name == "yookassa_webhook" && yookassa_on()) {
          server.route("POST", settings.routes.yookassa, handler);
        }
        if (name == "yoomoney_webhook" && yoomoney_on()) {
          server.route("POST", settings.routes.yoomoney, handler);
        }
      }
    }
    if (settings.telegram.mode == "webhook" && bot_api) {
      server.route("POST", settings.routes.telegram,
                   telegram::make_webhook_handler(io.get_executor(), *dispatcher,
                                                  settings.telegram.webhook_secret, log));
    }
  }

  awaitable<void> shutdown() {
    log.info("topup-bot stopping");
    ready = false;
    for (const auto& hook : stop_hooks) {
      hook();
    }
    if (poller) {
      poller->stop();
      co_await poller->stopped();
    }
    server.stop();
    co_await dispatcher->wait_idle(kShutdownLimit);
    co_await server.drain(kShutdownLimit);
    co_await outbox->close(kShutdownLimit);
    io.stop();
  }

  Settings settings;
  Environment env;
  Logger& log;
  asio::io_context io;
  std::unique_ptr<store::SqliteStore> store;
  yookassa::Configuration yookassa_configuration;
  std::string yookassa_api_url;
  std::unique_ptr<yookassa::ApiClient> yookassa;
  std::unique_ptr<bot::BotTransport> own_transport;
  telegram::BotApi* bot_api = nullptr;
  bot::BotTransport* transport = nullptr;
  std::unique_ptr<LoopThread> send_loop;
  std::unique_ptr<telegram::BotApi> send_api;
  std::unique_ptr<Outbox> outbox;
  dialogue::MemoryStorage storage;
  std::unique_ptr<bot::Dispatcher> dispatcher;
  HostNamespace ns;
  std::unique_ptr<Loader> loader;
  std::vector<std::shared_ptr<const ModuleObject>> modules;
  http::Server server;
  std::unique_ptr<telegram::Poller> poller;
  json::object config_overrides;
  std::vector<std::function<void()>> stop_hooks;
  bool ready = false;
  bool missing_token = false;
};

Runtime::Runtime(Settings settings, Environment env, Logger& log)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(env), log)) {
  impl_->yookassa_api_url = impl_->settings.yookassa.api_url;
}

Runtime::~Runtime() = default;

asio::io_context& Runtime::io() {
  return impl_->io;
}

void Runtime::set_transport(std::unique_ptr<bot::BotTransport> transport) {
  impl_->own_transport = std::move(transport);
}

void Runtime::set_yookassa_api_url(std::string url) {
  impl_->yookassa_api_url = std::move(url);
}

void Runtime::override_config(std::string name, json::value value) {
  impl_->config_overrides[name] = std::move(value);
}

void Runtime::on_stop(std::function<void()> hook) {
  impl_->stop_hooks.push_back(std::move(hook));
}

http::Server& Runtime::server() {
  return impl_->server;
}
bot::Dispatcher& Runtime::dispatcher() {
  return *impl_->dispatcher;
}
store::AccountStore& Runtime::store() {
  return *impl_->store;
}

void Runtime::load() {
  auto& d = *impl_;
  d.store = store::SqliteStore::open(sqlite_path(d.settings),
                                     {.group_commit = d.settings.store.group_commit});
  if (!d.own_transport && d.settings.telegram.token.empty()) {
    d.own_transport = std::make_unique<NoTransport>();
    d.missing_token = true;
  }
  if (!d.own_transport) {
    d.log.add_secret(d.settings.telegram.token);
    auto api =
        std::make_unique<telegram::BotApi>(d.io.get_executor(), d.settings.telegram.api_url,
                                           d.settings.telegram.token, d.log, kRequestTimeout);
    d.bot_api = api.get();
    d.own_transport = std::move(api);
  }
  d.transport = d.own_transport.get();
  d.build_outbox();
  d.yookassa =
      std::make_unique<yookassa::ApiClient>(d.io.get_executor(), d.yookassa_configuration,
                                            d.yookassa_api_url, d.settings.yookassa.timeout);
  d.dispatcher =
      std::make_unique<bot::Dispatcher>(d.io.get_executor(), *d.transport, d.storage, d.log);
  d.build_namespace();

  d.loader = std::make_unique<Loader>(
      d.settings.modules.dir.empty() ? default_modules_dir() : d.settings.modules.dir, d.ns);
  for (const auto& path : d.settings.modules.load) {
    try {
      d.modules.push_back(d.loader->load(path));
    } catch (const std::exception& e) {
      throw ImportError("cannot load " + path + ": " + e.what());
    }
  }

  std::vector<PaymentMethod> methods;
  if (d.yookassa_on()) {
    methods.push_back({"💳 ЮKassa", "pay_yookassa"});
  }
  if (d.yoomoney_on()) {
    methods.push_back({"👛 ЮMoney", "pay_yoomoney"});
  }
  d.dispatcher->include_router(host_router(*d.store, std::move(methods)));
  for (const auto& module : d.modules) {
    d.dispatcher->include_router(module->router);
  }
}

std::vector<std::string> Runtime::problems() const {
  const auto& d = *impl_;
  std::vector<std::string> found;
  if (d.missing_token) {
    found.push_back("TELEGRAM_BOT_TOKEN is not set: put the bot's token in the environment");
  }
  if (d.bot_api && d.settings.telegram.mode == "webhook") {
    if (d.settings.telegram.webhook_url.empty()) {
      found.push_back("telegram.webhook_url is empty: webhook mode needs the public URL of " +
                      d.settings.routes.telegram);
    }
    if (d.settings.telegram.webhook_secret.empty()) {
      found.push_back("TELEGRAM_WEBHOOK_SECRET is not set: webhook mode checks it on every update");
    }
  }
  if (d.yoomoney_on() && text_of(d.config("YOOMONEY_SECRET_KEY")).empty()) {
    found.push_back(
        "YOOMONEY_SECRET_KEY is empty: set the wallet's notification secret, or anyone could "
        "sign a payment notification");
  }
  if (d.yookassa_on()) {
    if (text_of(d.config("YOOKASSA_SHOP_ID")).empty() ||
        text_of(d.config("YOOKASSA_SHOP_ID")) == "0") {
      found.push_back("YOOKASSA_SHOP_ID is not set: the shop id from the YooKassa profile");
    }
    if (text_of(d.config("YOOKASSA_SECRET_KEY")).empty()) {
      found.push_back("YOOKASSA_SECRET_KEY is empty: the API secret key of the shop");
    }
  }
  return found;
}

void Runtime::start() {
  auto& d = *impl_;
  d.mount_routes();
  d.server.start();
  if (d.bot_api) {
    if (d.settings.telegram.mode == "webhook") {
      asio::co_spawn(d.io,
                     d.bot_api->set_webhook(d.settings.telegram.webhook_url,
                                            d.settings.telegram.webhook_secret),
                     [&log = d.log](std::exception_ptr e) {
                       if (e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& error) {
                           log.error(std::string("Telegram setWebhook failed: ") + error.what());
                         }
                       }
                     });
    } else {
      d.poller = std::make_unique<telegram::Poller>(
          *d.bot_api, *d.dispatcher, d.log,
          telegram::PollerOptions{.poll_timeout = d.settings.telegram.poll_timeout});
      d.poller->start();
    }
  }
  d.ready = true;
  const auto endpoint = d.server.local_endpoint();
  std::string loaded;
  for (const auto& m : d.modules) {
    loaded += (loaded.empty() ? "" : ", ") + m->path;
  }
  d.log.info("topup-bot ready on http://" + endpoint.address().to_string() + ":" +
             std::to_string(endpoint.port()) + " with " + (loaded.empty() ? "no modules" : loaded) +
             (d.bot_api ? ", Telegram " + d.settings.telegram.mode : std::string()));
}

void Runtime::run() {
  auto& d = *impl_;
  asio::signal_set signals(d.io, SIGINT, SIGTERM);
  signals.async_wait([&d](const boost::system::error_code& error, int) {
    if (!error) {
      asio::co_spawn(d.io, d.shutdown(), asio::detached);
    }
  });
  d.io.run();
}

std::optional<std::string> account_json(const Settings& settings, std::int64_t tg_id) {
  auto store = store::SqliteStore::open(sqlite_path(settings));
  asio::io_context io;
  std::optional<store::Account> account;
  std::exception_ptr failure;
  asio::co_spawn(io, store->get_account(tg_id),
                 [&](std::exception_ptr e, std::optional<store::Account> a) {
                   failure = e;
                   account = std::move(a);
                 });
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (!account) {
    return std::nullopt;
  }
  // Written by hand so that amounts read as a person expects (800.0), not as 8E2.
  std::string out = "{\"tg_id\": " + std::to_string(account->tg_id) +
                    ", \"balance\": " + render_float(account->balance) + ", \"payments\": [";
  for (std::size_t i = 0; i < account->payments.size(); ++i) {
    const auto& p = account->payments[i];
    out += (i ? ", " : "") + std::string("{\"amount\": ") + render_float(p.amount) +
           ", \"provider\": " + json::serialize(json::string(p.provider)) +
           ", \"provider_payment_id\": " + json::serialize(json::string(p.provider_payment_id)) +
           ", \"time\": " + json::serialize(json::string(p.created_at)) + "}";
  }
  return out + "]}";
}

}  // namespace host::app
