#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "host/http/networks.hpp"
#include "host/logger/logger.hpp"
#include "host/store_limits.hpp"

namespace host {

// A settings file that cannot be used: every problem found, each naming the file, the key and
// what to write instead (what() holds them one a line).
class SettingsError : public std::runtime_error {
 public:
  explicit SettingsError(std::vector<std::string> problems);
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::vector<std::string> problems_;
};

// Reads one environment variable; no value when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

// The host's settings: a TOML file, with secrets from the environment. Every key has a default,
// so an empty file is a valid one; a key of the wrong type is an error naming it.
struct Settings {
  struct Telegram {
    std::string api_url = "https://api.telegram.org";
    std::string mode = "polling";  // or "webhook"
    std::string webhook_url;
    std::string token;           // TELEGRAM_BOT_TOKEN
    std::string webhook_secret;  // TELEGRAM_WEBHOOK_SECRET
    std::chrono::seconds poll_timeout{25};
    // Updates queued or in progress at once, and waiting behind one chat's: beyond them an update
    // is left with Telegram (webhook: answered 503), which sends it again.
    std::size_t max_pending_updates = 10000;
    std::size_t max_waiting_per_chat = 100;
  } telegram;
  struct Http {
    std::string listen = "127.0.0.1:8080";  // TOPUP_HTTP_LISTEN, when set, wins
    std::size_t max_body_bytes = 64 * 1024;
    std::size_t max_connections = 1024;
    // How long a request's handler may take; then the request is answered 503.
    std::chrono::milliseconds handler_timeout{15'000};
    // Proxies whose X-Forwarded-For is believed; without one the connection's peer is the client.
    std::vector<http::Network> trusted_proxies;
  } http;
  struct Routes {
    std::string telegram = "/webhooks/telegram";
    // [routes] <provider> = "/path": a payment provider's webhook, by the name its module gives.
    std::map<std::string, std::string, std::less<>> providers;

    // The provider's route as set, else "/webhooks/<provider>".
    std::string of_provider(std::string_view provider) const;
  } routes;
  struct YooKassa {
    std::string api_url = "https://api.yookassa.ru/v3";
    std::chrono::milliseconds timeout{10'000};
    // How often a running bot asks the API for paid payments that no notification credited;
    // 0: never.
    std::chrono::seconds reconcile_every{0};
  } yookassa;
  // [<provider>] allowed_sources: where the notifications of the provider of that name may come
  // from. A provider without the key takes them from anywhere.
  std::map<std::string, std::vector<http::Network>, std::less<>> allowed_sources;
  struct Store {
    std::string accounts = "sqlite:topup.db";
    // "sqlite:<file>", "postgresql://..." (a libpq URI), "redis://...", or "memory": gone at
    // every restart.
    std::string dialogue = "sqlite:dialogue.db";
    bool group_commit = true;
    // A dialogue nobody has touched this long is removed; 0 (the default): dialogues are kept.
    std::chrono::seconds forget_dialogues_after{0};
    // Of every call to a store on a server (PostgreSQL, Redis).
    StoreLimits limits;
  } store;
  struct Sandbox {
    // The sandbox's own account store, an SQLite file: it marks the file as its own, and `run`
    // refuses such a file.
    std::string accounts = "sqlite:sandbox.db";
  } sandbox;
  struct Modules {
    std::filesystem::path dir;      // empty: next to the executable
    std::vector<std::string> load;  // the default list is in host/config/defaults.toml
  } modules;
  struct Outbox {
    // Telegram's limits by default: about 30 messages a second in all, 1 a second in one chat.
    // 0: no limit.
    double global_per_second = 30;
    double chat_per_second = 1;
    // How long a message that keeps failing with errors that may pass is tried.
    std::chrono::seconds give_up_after{std::chrono::hours(48)};
  } outbox;
  struct Metrics {
    // GET /metrics, and /readyz with its reasons, on an address of their own that need not face
    // the internet; empty: /metrics on [http] listen with the webhooks. TOPUP_METRICS_LISTEN,
    // when set, wins.
    std::string listen = "127.0.0.1:8081";
  } metrics;
  LogLevel log_level = LogLevel::info;
  LogFormat log_format = LogFormat::text;
  std::string payment_success_text = "Баланс пополнен на {amount} ₽.";

  std::string source = "settings";  // the settings file, for the problems found after loading
  boost::json::object config;       // [config]: the names the modules import from `config`
  boost::json::object texts;        // [texts]: `handlers.texts`
  // [buttons.<name>]: the captions of the host module `handlers.buttons.<name>`.
  std::map<std::string, boost::json::object, std::less<>> buttons;

  // Throws std::runtime_error naming the file and the bad key. A relative file of an sqlite:
  // setting is taken from the settings file's folder.
  static Settings load(const std::filesystem::path& file, const Environment& env);
  static Settings parse(std::string_view toml, const Environment& env,
                        std::string_view source = "settings");

  // The file of an "sqlite:<file>" setting.
  static std::string sqlite_file(const std::string& setting);

  enum class DialogueKind { memory, sqlite, postgresql, redis };
  // The storage a [store] dialogue value names; none when it names none.
  static std::optional<DialogueKind> dialogue_kind(std::string_view setting);

  // A name the modules import from `config`: the environment variable of that name when it is
  // set (read as the type the file gives that key), else the [config] table; no value otherwise.
  std::optional<boost::json::value> config_value(std::string_view name,
                                                 const Environment& env) const;
};

}  // namespace host
