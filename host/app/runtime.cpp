#include "host/app/runtime.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "host/account_store/open_store.hpp"
#include "host/app/host_menu.hpp"
#include "host/app/lifecycle.hpp"
#include "host/app/message_sender.hpp"
#include "host/app/namespace.hpp"
#include "host/app/notifier.hpp"
#include "host/app/routes.hpp"
#include "host/app/startup_checks.hpp"
#include "host/app/telegram_side.hpp"
#include "host/bot_framework/dispatcher.hpp"
#include "host/dialogue_storage/memory_storage.hpp"
#include "host/dialogue_storage/sqlite_storage.hpp"
#include "host/errors.hpp"
#include "host/http/server.hpp"
#include "host/modules/loader.hpp"
#include "host/telegram/bot_api.hpp"
#include "host/text/setting_value.hpp"
#include "host/yookassa/client.hpp"

namespace host::app {
namespace json = boost::json;

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(10);

// The transport of a host with neither a token nor a plugged-in chat: run refuses to start with
// it, and check-config can still load everything.
class NoChat final : public bot::BotTransport {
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

std::unique_ptr<dialogue::DialogueStorage> open_dialogue_storage(const Settings::Store& store) {
  if (store.dialogue == "memory") {
    return std::make_unique<dialogue::MemoryStorage>();
  }
  return std::make_unique<dialogue::SqliteStorage>(
      Settings::sqlite_file(store.dialogue),
      dialogue::SqliteStorageOptions{
          .forget_after =
              std::chrono::duration_cast<std::chrono::milliseconds>(store.forget_dialogues_after)});
}

http::ServerOptions server_options(const Settings& settings) {
  return {.listen = settings.http.listen,
          .max_body_bytes = settings.http.max_body_bytes,
          .max_connections = settings.http.max_connections};
}

}  // namespace

struct Runtime::Impl {
  Impl(Settings s, Environment e, Logger& l, RuntimeOptions o)
      : settings(std::move(s)),
        env(std::move(e)),
        log(l),
        options(std::move(o)),
        server(io.get_executor(), server_options(settings), log) {}

  std::optional<json::value> config(std::string_view name) const {
    auto value = settings.config_value(name, env);
    if (!value && options.config_fallback) {
      return options.config_fallback(name);
    }
    return value;
  }

  // The Bot API when no other transport is plugged in and a token is set; handlers answer
  // through one or the other.
  void connect_chat() {
    const OutboxOptions pacing{
        .global_per_second = settings.outbox.global_per_second,
        .chat_per_second = settings.outbox.chat_per_second,
        .give_up_after =
            std::chrono::duration_cast<std::chrono::milliseconds>(settings.outbox.give_up_after)};
    if (options.chat) {
      chat = options.chat.get();
    } else if (!settings.telegram.token.empty()) {
      log.add_secret(settings.telegram.token);
      telegram = std::make_unique<TelegramSide>(io.get_executor(), settings, log);
      chat = &telegram->api();
      sender = std::make_unique<MessageSender>(settings.telegram, *store, log, pacing);
      return;
    }
    sender = std::make_unique<MessageSender>(io.get_executor(), *chat, *store, log, pacing);
  }

  // The values of the providers' secret settings never reach the log.
  void redact_secrets() {
    for (const auto& provider : providers) {
      for (const auto& setting : provider.record.settings) {
        if (const auto value = config(setting.name); setting.secret && value) {
          log.add_secret(as_text(*value));
        }
      }
    }
  }

  awaitable<void> shutdown() {
    if (stopping.exchange(true)) {
      co_return;  // a second signal, or a stop() during the stop
    }
    log.info("topup-bot stopping");
    ready = false;
    if (options.stopping) {
      options.stopping();
    }
    if (telegram) {
      co_await telegram->stop();
    }
    server.stop();
    co_await dispatcher->wait_idle(kShutdownLimit);
    co_await server.drain(kShutdownLimit);
    co_await sender->outbox().stop(kShutdownLimit);
    io.stop();
  }

  Settings settings;
  Environment env;
  Logger& log;
  RuntimeOptions options;
  boost::asio::io_context io;
  std::unique_ptr<store::AccountStore> store;  // before the parts that use it, after io
  yookassa::Configuration yookassa_configuration;
  std::unique_ptr<yookassa::ApiClient> yookassa;
  std::unique_ptr<TelegramSide> telegram;
  NoChat no_chat;
  bot::BotTransport* chat = &no_chat;  // the plugged-in transport, the Bot API, or neither
  std::unique_ptr<MessageSender> sender;
  std::unique_ptr<dialogue::DialogueStorage> storage;
  std::unique_ptr<bot::Dispatcher> dispatcher;
  HostNamespace ns;
  std::unique_ptr<Loader> loader;
  std::vector<std::shared_ptr<const ModuleObject>> modules;
  std::vector<Provider> providers;
  http::Server server;
  std::atomic<bool> ready = false;
  std::atomic<bool> stopping = false;
};

Runtime::Runtime(Settings settings, Environment env, Logger& log, RuntimeOptions options)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(env), log, std::move(options))) {}

Runtime::~Runtime() = default;

void Runtime::load() {
  auto& d = *impl_;
  d.store = store::open_account_store(d.settings.store.accounts, d.settings.store.group_commit,
                                      d.io, d.log);
  d.storage = open_dialogue_storage(d.settings.store);
  d.connect_chat();
  d.yookassa = std::make_unique<yookassa::ApiClient>(
      d.io.get_executor(), d.yookassa_configuration,
      d.options.yookassa_api_url.empty() ? d.settings.yookassa.api_url : d.options.yookassa_api_url,
      d.settings.yookassa.timeout);
  d.dispatcher = std::make_unique<bot::Dispatcher>(d.io.get_executor(), *d.chat, *d.storage, d.log);
  d.ns = {};
  wire_host_namespace(
      d.ns,
      {.settings = d.settings,
       .config = [&d](std::string_view name) { return d.config(name); },
       .store = *d.store,
       .success_message = [&d](const store::PaymentRecord& payment) -> std::optional<std::string> {
         return payment_success_text(d.settings.payment_success_text, payment.amount);
       },
       .notifier = payment_success_notifier(d.sender->outbox()),
       .log = d.log,
       .yookassa_configuration = d.yookassa_configuration,
       .yookassa_payment = *d.yookassa});

  d.loader = std::make_unique<Loader>(
      d.settings.modules.dir.empty() ? default_modules_dir() : d.settings.modules.dir, d.ns);
  for (const auto& path : d.settings.modules.load) {
    try {
      d.modules.push_back(d.loader->load(path));
    } catch (const std::exception& e) {
      throw ImportError("cannot load " + path + ": " + e.what());
    }
  }
  d.providers = providers_of(
      d.modules, d.settings.routes, [&d](std::string_view name) { return d.config(name); },
      d.options.emulated);
  d.redact_secrets();

  std::vector<PaymentMethod> methods;
  for (const auto& provider : d.providers) {
    if (provider.enabled) {
      methods.push_back({provider.record.menu.caption, provider.record.menu.callback_data});
    }
  }
  d.dispatcher->include_router(host_router(*d.store, std::move(methods)));
  for (const auto& module : d.modules) {
    d.dispatcher->include_router(module->router);
  }
  if (d.options.loaded) {
    d.options.loaded(*this);
  }
}

std::vector<std::string> Runtime::problems() const {
  const auto& d = *impl_;
  return startup_problems(d.settings, !d.options.chat, d.providers,
                          [&d](std::string_view name) { return d.config(name); });
}

void Runtime::start() {
  auto& d = *impl_;
  mount_routes(d.server, d.providers, d.ready);
  if (d.telegram) {
    d.telegram->mount(d.server, *d.dispatcher);
  }
  d.server.start();
  if (d.telegram) {
    d.telegram->start(*d.dispatcher);
  }
  d.sender->outbox().start();
  d.ready = true;
  const auto endpoint = d.server.local_endpoint();
  std::string loaded;
  for (const auto& m : d.modules) {
    loaded += (loaded.empty() ? "" : ", ") + m->path;
  }
  d.log.info("topup-bot ready on http://" + endpoint.address().to_string() + ":" +
             std::to_string(endpoint.port()) + " with " + (loaded.empty() ? "no modules" : loaded) +
             (d.telegram ? ", Telegram " + d.settings.telegram.mode : std::string()));
}

void Runtime::run() {
  run_until_signalled(impl_->io, [this] { return impl_->shutdown(); });
}

void Runtime::stop() {
  boost::asio::co_spawn(impl_->io, impl_->shutdown(), boost::asio::detached);
}

boost::asio::io_context& Runtime::io() {
  return impl_->io;
}
const Settings& Runtime::settings() const {
  return impl_->settings;
}
std::optional<json::value> Runtime::config(std::string_view name) const {
  return impl_->config(name);
}
const std::vector<Provider>& Runtime::providers() const {
  return impl_->providers;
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
yookassa::Configuration& Runtime::yookassa_configuration() {
  return impl_->yookassa_configuration;
}

}  // namespace host::app
