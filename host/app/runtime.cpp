#include "host/app/runtime.hpp"

#include <atomic>
#include <optional>
#include <set>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "host/account_store/money.hpp"
#include "host/account_store/open_store.hpp"
#include "host/app/host_menu.hpp"
#include "host/app/host_metrics.hpp"
#include "host/app/housekeeping.hpp"
#include "host/app/idle_store.hpp"
#include "host/app/lifecycle.hpp"
#include "host/app/measured_payment.hpp"
#include "host/app/message_sender.hpp"
#include "host/app/namespace.hpp"
#include "host/app/notifier.hpp"
#include "host/app/outbox_backlog.hpp"
#include "host/app/readiness.hpp"
#include "host/app/routes.hpp"
#include "host/app/service.hpp"
#include "host/app/source_check.hpp"
#include "host/app/startup_checks.hpp"
#include "host/app/telegram_side.hpp"
#include "host/app/update_middlewares.hpp"
#include "host/bot_framework/callback_answer.hpp"
#include "host/bot_framework/dispatcher.hpp"
#include "host/coordination/coordination.hpp"
#include "host/dialogue_storage/memory_storage.hpp"
#include "host/dialogue_storage/pg_storage.hpp"
#include "host/dialogue_storage/redis_storage.hpp"
#include "host/dialogue_storage/sqlite_storage.hpp"
#include "host/http/server.hpp"
#include "host/http/tls_context.hpp"
#include "host/modules/loader.hpp"
#include "host/reconcile/reconciler.hpp"
#include "host/run_to_completion.hpp"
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
  awaitable<void> refund_star_payment(std::int64_t, std::string) override {
    throw std::runtime_error("no Telegram bot token is set: a refund is asked of Telegram");
    co_return;
  }
  awaitable<std::vector<bot::StarTransaction>> get_star_transactions(std::int64_t,
                                                                     std::int64_t) override {
    throw std::runtime_error("no Telegram bot token is set: the transactions are Telegram's");
    co_return std::vector<bot::StarTransaction>{};
  }
};

std::unique_ptr<dialogue::DialogueStorage> open_dialogue_storage(const Settings::Store& store,
                                                                 boost::asio::io_context& io,
                                                                 Logger& log) {
  const auto forget_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(store.forget_dialogues_after);
  const auto kind = Settings::dialogue_kind(store.dialogue);
  if (!kind) {
    throw std::invalid_argument(
        "[store] dialogue names no dialogue storage: it takes \"sqlite:<file>\", "
        "\"postgresql://...\", \"redis://...\" or \"memory\"");
  }
  switch (*kind) {
    case Settings::DialogueKind::memory:
      return std::make_unique<dialogue::MemoryStorage>();
    case Settings::DialogueKind::sqlite:
      return std::make_unique<dialogue::SqliteStorage>(
          Settings::sqlite_file(store.dialogue),
          dialogue::SqliteStorageOptions{.forget_after = forget_after});
    case Settings::DialogueKind::postgresql:
      return run_to_completion(
          io, dialogue::PgStorage::open(io.get_executor(), store.dialogue, log,
                                        {.forget_after = forget_after, .limits = store.limits}));
    case Settings::DialogueKind::redis:
      return run_to_completion(
          io, dialogue::RedisStorage::open(
                  io.get_executor(), store.dialogue, log,
                  {.forget_after = forget_after, .client = redis::within(store.limits)}));
  }
  throw std::logic_error("an unknown kind of dialogue storage");
}

http::ServerOptions server_options(const Settings& settings) {
  return {.listen = settings.http.listen,
          .max_body_bytes = settings.http.max_body_bytes,
          .max_connections = settings.http.max_connections,
          .handler_timeout = settings.http.handler_timeout};
}

// The host's own line for each credit and each repeated one, with the payment's fields for a log
// collector.
void log_credit(Logger& log, const store::PaymentRecord& payment, bool credited) {
  const auto amount = store::money_text(payment.amount);
  const LogFields fields{
      {"provider", payment.provider},
      {"payment_id", payment.provider_payment_id},
      {"user_id", LogValue::number(std::to_string(payment.user_id))},
      {"amount", LogValue::number(store::kopecks_text(store::to_kopecks(payment.amount)))}};
  const auto payment_name = payment.provider + " payment " + payment.provider_payment_id;
  if (credited) {
    log.write(LogLevel::info,
              "Credited " + amount + " to user " + std::to_string(payment.user_id) + " for " +
                  payment_name,
              fields);
  } else {
    log.write(LogLevel::info,
              "Not credited again: " + payment_name + " (" + amount + ", user " +
                  std::to_string(payment.user_id) + ") was credited before",
              fields);
  }
}

void log_upgrade(Logger& log, int from, int to) {
  log.info(from == 0 ? "Made a new account store (schema version " + std::to_string(to) + ")"
                     : "Upgraded the account store's schema from version " + std::to_string(from) +
                           " to " + std::to_string(to));
}

// The host's line for each refund: debited, refunded before, or nothing to refund; an error line
// when it takes the balance below zero, since the user has spent money that went back.
void log_refund(Logger& log, const store::RefundRecord& refund, const store::RefundResult& result) {
  const auto payment_name = refund.provider + " payment " + refund.provider_payment_id;
  const LogFields fields{
      {"provider", refund.provider},
      {"payment_id", refund.provider_payment_id},
      {"user_id", LogValue::number(std::to_string(result.user_id))},
      {"amount", LogValue::number(store::kopecks_text(store::to_kopecks(result.amount)))}};
  const auto amount = store::money_text(result.amount);
  switch (result.outcome) {
    case store::RefundOutcome::refunded:
      log.write(LogLevel::info,
                "Debited " + amount + " from user " + std::to_string(result.user_id) +
                    " for the refund of " + payment_name,
                fields);
      if (result.balance && *result.balance < 0) {
        log.write(LogLevel::error,
                  "The balance of user " + std::to_string(result.user_id) + " is " +
                      store::money_text(*result.balance) + " after the refund of " + payment_name +
                      ": the refunded money was spent",
                  fields);
      }
      break;
    case store::RefundOutcome::duplicate:
      log.write(LogLevel::info,
                "Not debited again: " + payment_name + " (" + amount + ", user " +
                    std::to_string(result.user_id) + ") was refunded before",
                fields);
      break;
    case store::RefundOutcome::unknown:
      log.write(
          LogLevel::warning,
          "Nothing debited for the refund of " + payment_name + ": no such payment was credited",
          fields);
      break;
  }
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
    // A provider a stand-in plays is on whatever its setting says, also for a module that asks
    // after the load.
    for (const auto& provider : providers) {
      if (provider.emulated && provider.record.enable_setting == name) {
        return json::value(true);
      }
    }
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
            std::chrono::duration_cast<std::chrono::milliseconds>(settings.outbox.give_up_after),
        .on_sent = [this] { metrics.outbox_sent(1); },
        .on_failed = [this] { metrics.outbox_failed(); }};
    if (options.chat) {
      chat = options.chat.get();
    } else if (!settings.telegram.token.empty() && !options.check_only) {
      log.add_secret(settings.telegram.token);
      const auto failed = [this](std::string_view method, std::string_view kind) {
        metrics.telegram_failed(method, kind);
      };
      telegram = std::make_unique<TelegramSide>(io.get_executor(), settings, log, failed, tls);
      chat = &telegram->api();
      sender = std::make_unique<MessageSender>(settings.telegram, *store, log, pacing, failed, tls);
      return;
    }
    sender = std::make_unique<MessageSender>(io.get_executor(), *chat, *store, log, pacing);
  }

  // The YooKassa API client, made when a module or the reconciler first calls it: a host without
  // the YooKassa module holds no client and no connection. On the event loop's thread.
  yookassa::ApiClient& yookassa_client() {
    if (!yookassa) {
      yookassa = std::make_unique<yookassa::ApiClient>(
          io.get_executor(), yookassa_configuration,
          options.yookassa_api_url.empty() ? settings.yookassa.api_url : options.yookassa_api_url,
          settings.yookassa.timeout, tls);
    }
    return *yookassa;
  }

  // Each module writes through a logger of its own, whose lines carry the module's name.
  Logger& module_log(const std::string& path) {
    auto& child = module_logs[path];
    if (!child) {
      child = std::make_unique<Logger>(log, LogFields{{"module", path}});
    }
    return *child;
  }

  void credited(const store::PaymentRecord& payment, store::CreditOutcome outcome) {
    metrics.credit(payment, outcome);
    if (outcome != store::CreditOutcome::conflict) {
      log_credit(log, payment, outcome == store::CreditOutcome::credited);
    }
  }

  void refunded(const store::RefundRecord& refund, const store::RefundResult& result) {
    metrics.refund(refund, result);
    log_refund(log, refund, result);
  }

  // What a credit's user is told, queued with the credit: by a notification's or by a
  // reconciliation's.
  SuccessMessage success_message() const {
    return [this](const store::PaymentRecord& payment) -> std::optional<std::string> {
      return payment_success_text(settings.payment_success_text, payment.amount);
    };
  }

  // How long an update waits for an earlier one of its chat while other hosts share the store:
  // webhook deliveries travel in parallel. Polling takes them in order from one host: turns then
  // only keep a taken-over poller from handling an update twice, and need no wait.
  std::chrono::milliseconds order_window() const {
    return settings.telegram.mode == "webhook" ? coordination::CoordinationOptions{}.order_window
                                               : std::chrono::milliseconds(0);
  }

  // The dispatcher waits as the turns do: only while another host may be live. A host whose
  // dialogues no other host shares is the only one, and waits for nothing.
  std::function<std::chrono::milliseconds()> dispatch_window() const {
    if (!coordination.turns) {
      return {};
    }
    return [&turns = *coordination.turns] { return turns.order_window_now(); };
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
    notify_service_manager("STOPPING=1");
    ready = false;
    if (readiness) {
      readiness->stop();
    }
    if (options.stopping) {
      options.stopping();
    }
    if (telegram) {
      co_await telegram->stop();
    }
    if (readiness) {
      co_await readiness->stopped();
    }
    server.stop();
    if (metrics_server) {
      metrics_server->stop();
    }
    co_await dispatcher->wait_idle(kShutdownLimit);
    co_await server.drain(kShutdownLimit);
    if (reconciler) {
      co_await reconciler->stop(kShutdownLimit);
    }
    for (auto* periodic : {housekeeping.get(), backlog ? &backlog->periodic() : nullptr}) {
      if (periodic) {
        periodic->stop();
        co_await periodic->stopped(kShutdownLimit);
      }
    }
    co_await sender->outbox().stop(kShutdownLimit);
    io.stop();
  }

  Settings settings;
  Environment env;
  Logger& log;
  RuntimeOptions options;
  boost::asio::io_context io;
  // Every HTTPS client's, before them: the trusted certificates are held once.
  std::shared_ptr<http::TlsContext> tls = std::make_shared<http::TlsContext>();
  HostMetrics metrics;
  std::unique_ptr<store::AccountStore> store;  // before the parts that use it, after io
  coordination::Coordination coordination;     // with hosts that share the dialogue storage
  yookassa::Configuration yookassa_configuration;
  std::unique_ptr<yookassa::ApiClient> yookassa;
  std::unique_ptr<MeasuredPayment> measured_yookassa;
  std::unique_ptr<TelegramSide> telegram;
  NoChat no_chat;
  bot::BotTransport* chat = &no_chat;  // the plugged-in transport, the Bot API, or neither
  std::unique_ptr<MessageSender> sender;
  std::unique_ptr<reconcile::Reconciler> reconciler;
  std::unique_ptr<dialogue::DialogueStorage> storage;
  std::unique_ptr<Periodic> housekeeping;       // after the storage it cleans
  std::unique_ptr<OutboxBacklogGauge> backlog;  // what /metrics shows of the outbox
  std::unique_ptr<bot::Dispatcher> dispatcher;
  HostNamespace ns;
  std::map<std::string, std::unique_ptr<Logger>> module_logs;
  std::unique_ptr<Loader> loader;
  std::vector<std::shared_ptr<const ModuleObject>> modules;
  std::vector<Provider> providers;
  http::Server server;
  std::unique_ptr<http::Server> metrics_server;  // [metrics] listen, when set
  std::unique_ptr<Readiness> readiness;
  std::atomic<bool> ready = false;
  std::atomic<bool> stopping = false;
  // What kept a module from loading, and the `config` names set nowhere.
  std::vector<std::string> load_problems;
  std::set<std::string, std::less<>> missing_config;
};

Runtime::Runtime(Settings settings, Environment env, Logger& log, RuntimeOptions options)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(env), log, std::move(options))) {}

Runtime::~Runtime() = default;

void Runtime::load() {
  auto& d = *impl_;
  const bool serving = d.options.store_access == store::StoreAccess::upgrade;
  if (d.options.check_only) {
    d.store = std::make_unique<IdleStore>();
    d.storage = std::make_unique<dialogue::MemoryStorage>();
  } else {
    // The messages a sender held are let go only by start(): check-config and the operator's
    // commands load too, beside a bot that may be sending them.
    d.store = store::open_account_store(
        d.settings.store.accounts,
        {.group_commit = d.settings.store.group_commit,
         .on_commit =
             [&metrics = d.metrics](std::size_t writes, std::chrono::steady_clock::duration took) {
               metrics.store_committed(writes, took);
             },
         .limits = d.settings.store.limits,
         .access = d.options.store_access,
         .owner = serving ? d.options.store_owner : store::StoreOwner::any,
         .on_upgrade = [&log = d.log](int from, int to) { log_upgrade(log, from, to); }},
        d.io, d.log);
  }
  if (!d.options.check_only && serving) {
    d.storage = open_dialogue_storage(d.settings.store, d.io, d.log);
    coordination::CoordinationOptions coordinating;
    coordinating.order_window = d.order_window();
    d.coordination = run_to_completion(
        d.io, coordination::open_coordination(d.io.get_executor(), d.settings.store.dialogue, d.log,
                                              coordinating));
  } else if (!serving) {
    d.storage = std::make_unique<dialogue::MemoryStorage>();
  }
  d.connect_chat();
  d.measured_yookassa = std::make_unique<MeasuredPayment>(
      [&d]() -> yookassa::Payment& { return d.yookassa_client(); }, d.metrics);
  d.dispatcher = std::make_unique<bot::Dispatcher>(
      d.io.get_executor(), *d.chat, *d.storage, d.log,
      bot::DispatcherOptions{.order_window = d.dispatch_window(),
                             .max_pending = d.settings.telegram.max_pending_updates,
                             .max_waiting_per_chat = d.settings.telegram.max_waiting_per_chat});
  // Turns outermost, so that only an update's own turn is counted, and its callback query is
  // answered within it.
  if (d.coordination.turns) {
    d.dispatcher->outer_middleware(take_chat_turns(*d.coordination.turns, d.log));
    d.dispatcher->on_arrival(hold_chat_turns(*d.coordination.turns));
  }
  d.dispatcher->outer_middleware(count_updates(d.metrics));
  d.dispatcher->outer_middleware(bot::answer_callback_queries(*d.chat, d.log));
  d.ns = {};
  wire_host_namespace(
      d.ns, {.settings = d.settings,
             .config = [&d](std::string_view name) { return d.config(name); },
             .config_missing = [&d](std::string_view name) { d.missing_config.emplace(name); },
             .store = *d.store,
             .success_message = d.success_message(),
             .credited = [&d](const store::PaymentRecord& payment,
                              store::CreditOutcome outcome) { d.credited(payment, outcome); },
             .refunded = [&d](const store::RefundRecord& refund,
                              const store::RefundResult& result) { d.refunded(refund, result); },
             .bot = *d.chat,
             .notifier = payment_success_notifier(d.sender->outbox()),
             .log = d.log,
             .yookassa_configuration = d.yookassa_configuration,
             .yookassa_payment = *d.measured_yookassa});

  d.loader = std::make_unique<Loader>(
      d.settings.modules.dir.empty() ? default_modules_dir() : d.settings.modules.dir, d.ns);
  for (const auto& path : d.settings.modules.load) {
    try {
      d.ns.add("logger").set_object("logger", names::LoggerRef(d.module_log(path)));
      d.modules.push_back(d.loader->load(path));
    } catch (const std::exception& e) {
      d.load_problems.push_back("cannot load " + path + ": " + e.what());
    }
  }
  d.ns.add("logger").set_object("logger", names::LoggerRef(d.log));
  d.providers = providers_of(
      d.modules, d.settings.routes, [&d](std::string_view name) { return d.config(name); },
      d.options.emulated);
  check_sources(d.providers, d.settings, d.log);
  note_refusals(d.providers, d.settings, d.log);
  d.redact_secrets();

  std::vector<PaymentMethod> methods;
  for (const auto& provider : d.providers) {
    if (provider.enabled) {
      methods.push_back({provider.record.menu.caption, provider.record.menu.callback_data});
    }
  }
  // The modules' routers first: every message in a module's state is that module's, /start
  // included; outside them the host's menu answers, and last its hint for anything else.
  for (const auto& module : d.modules) {
    d.dispatcher->include_router(module->router);
  }
  d.dispatcher->include_router(
      host_router(*d.store, std::move(methods), as_text(d.settings.texts.at("PAYSUPPORT"))));
  d.dispatcher->include_router(fallback_router(d.log));
  if (d.options.loaded) {
    d.options.loaded(*this);
  }
}

std::vector<std::string> Runtime::import_problems() const {
  const auto& d = *impl_;
  auto found = d.load_problems;
  for (const auto& name : d.missing_config) {
    found.push_back(d.settings.source + ": config." + name +
                    " is missing: a module reads it; set it in [config] or in the environment "
                    "variable " +
                    name);
  }
  return found;
}

std::vector<std::string> Runtime::problems() const {
  const auto& d = *impl_;
  const ConfigLookup config = [&d](std::string_view name) { return d.config(name); };
  auto found = import_problems();
  // Names only a module that did not load reads would all look unread.
  const bool all_loaded = d.load_problems.empty();
  const auto checked = settings_problems(d.settings, d.providers, d.ns, config, d.env, all_loaded);
  found.insert(found.end(), checked.begin(), checked.end());
  const auto more =
      startup_problems(d.settings, !d.options.chat, d.providers, config, d.missing_config);
  found.insert(found.end(), more.begin(), more.end());
  for (auto& problem : operator_setting_problems(d.settings, d.providers, all_loaded)) {
    found.push_back(std::move(problem));
  }
  return found;
}

void Runtime::start() {
  auto& d = *impl_;
  if (d.options.check_only || d.options.store_access != store::StoreAccess::upgrade ||
      !import_problems().empty()) {
    throw std::logic_error("the runtime was loaded to check, or with modules missing: not started");
  }
  // Who the bot is, before anything else: a refused token stops the start here.
  std::optional<telegram::BotIdentity> identity;
  if (d.telegram) {
    identity = run_to_completion(d.io, d.telegram->introduce());
  }
  d.readiness = std::make_unique<Readiness>(d.io.get_executor(), *d.store, *d.storage,
                                            d.telegram ? &d.telegram->api() : nullptr, d.log);
  if (d.telegram && !identity) {
    d.readiness->telegram_failed("no answer to getMe at start");
  }
  d.readiness->watch_updates([&d] { return d.dispatcher->holding_back(); });
  const auto role = [&d]() -> std::string_view {
    return d.telegram ? d.telegram->role() : "local chat";
  };
  mount_routes(d.server, d.providers, d.ready, role, *d.readiness, d.metrics);
  const auto status = [&d, role] {
    return BotStatus{.role = role(), .telegram_reachable = d.readiness->telegram_reachable()};
  };
  d.backlog = std::make_unique<OutboxBacklogGauge>(d.io.get_executor(), *d.store, d.log);
  if (d.settings.metrics.listen.empty()) {
    mount_metrics(d.server, d.metrics, *d.backlog, status);
  } else {
    d.metrics_server = std::make_unique<http::Server>(
        d.io.get_executor(),
        http::ServerOptions{.listen = d.settings.metrics.listen,
                            .handler_timeout = d.settings.http.handler_timeout},
        d.log);
    mount_metrics(*d.metrics_server, d.metrics, *d.backlog, status);
    mount_readiness_reasons(*d.metrics_server, *d.readiness);
  }
  if (d.telegram) {
    d.telegram->mount(d.server, *d.dispatcher);
  }
  d.server.start();
  if (d.metrics_server) {
    d.metrics_server->start();
    const auto at = d.metrics_server->local_endpoint();
    d.log.info("Metrics, and the reasons of /readyz, on http://" + at.address().to_string() + ":" +
               std::to_string(at.port()) + "/metrics");
  }
  if (d.telegram) {
    // The webhook is set once the server listens, so that Telegram's first post finds it.
    const TelegramSide::PollResult polled =
        [&readiness = *d.readiness](const std::optional<std::string>& failure) {
          if (failure) {
            readiness.telegram_failed(*failure);
          } else {
            readiness.telegram_answered();
          }
        };
    run_to_completion(d.io,
                      d.telegram->start(*d.dispatcher, polled, d.coordination.leadership.get()));
  }
  d.store->release_claims();
  d.sender->outbox().start();
  if (const auto every = d.settings.yookassa.reconcile_every; every.count() > 0) {
    d.reconciler = std::make_unique<reconcile::Reconciler>(
        d.io.get_executor(), d.yookassa_client(), *d.store, d.log,
        reconcile::ReconcilerOptions{
            // A payment paid within a day of its creation is seen by at least one pass after
            // its payment, however the passes fall.
            .every = every,
            .window = std::chrono::hours(24) + every,
            .success_message = d.success_message(),
            .credited = [&d] { d.sender->outbox().wake(); }});
    d.reconciler->start();
  }
  if (d.settings.store.forget_dialogues_after.count() > 0) {
    d.housekeeping = dialogue_housekeeping(d.io.get_executor(), *d.storage, d.log);
    d.housekeeping->start();
  }
  d.backlog->periodic().start();
  d.readiness->start();
  d.ready = true;
  const auto endpoint = d.server.local_endpoint();
  std::string loaded;
  for (const auto& m : d.modules) {
    loaded += (loaded.empty() ? "" : ", ") + m->path;
  }
  std::string telegram;
  if (d.telegram) {
    telegram = ", Telegram " + d.settings.telegram.mode;
    if (identity) {
      telegram += " as @" + identity->username;
    }
  }
  d.log.info("topup-bot ready on http://" + endpoint.address().to_string() + ":" +
             std::to_string(endpoint.port()) + " with " + (loaded.empty() ? "no modules" : loaded) +
             telegram);
}

void Runtime::run() {
  run_until_signalled(
      impl_->io, [this] { return impl_->shutdown(); }, [] { notify_service_manager("READY=1"); });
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
dialogue::DialogueStorage& Runtime::dialogues() {
  return *impl_->storage;
}
yookassa::Configuration& Runtime::yookassa_configuration() {
  return impl_->yookassa_configuration;
}
std::shared_ptr<http::TlsContext> Runtime::tls_context() {
  return impl_->tls;
}

}  // namespace host::app
