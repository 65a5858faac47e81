#include "host/config/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "host/config/default_settings.hpp"
#include "host/text/listen_address.hpp"
#include "host/text/nearest.hpp"
#include "host/text/time.hpp"

namespace host {
namespace json = boost::json;

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  };
}

namespace {

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += (text.empty() ? "" : "\n") + line;
  }
  return text;
}

}  // namespace

SettingsError::SettingsError(std::vector<std::string> problems)
    : std::runtime_error(join_lines(problems)), problems_(std::move(problems)) {}

namespace {

// What reading one file found: every problem, and which keys of which sections were read, so
// that a key nobody reads is reported as unknown.
class FileReader {
 public:
  FileReader(const toml::table& root, std::string_view source) : root_(root), source_(source) {}

  const toml::table& root() const { return root_; }
  std::string_view source() const { return source_; }
  void problem(std::string text) { problems_.push_back(std::string(source_) + ": " + text); }
  std::vector<std::string>& problems() { return problems_; }

  void section_read(const std::string& name) { known_[name]; }
  void key_read(const std::string& section, std::string_view key) {
    known_[section].insert(std::string(key));
  }
  // A section whose keys are names of others' choosing (the modules', the providers').
  void any_key(const std::string& section) { free_.insert(section); }

  // The sections and keys of the file that nothing read.
  void report_unknown() {
    std::vector<std::string> sections;
    for (const auto& [name, keys] : known_) {
      sections.push_back(name);
    }
    for (const auto& [name, node] : root_) {
      const std::string section(name.str());
      const auto known = known_.find(section);
      if (known == known_.end()) {
        problem("[" + section + "] is not a section of these settings" +
                did_you_mean(section, sections));
        continue;
      }
      if (free_.contains(section) || !node.is_table()) {
        continue;
      }
      const std::vector<std::string> keys(known->second.begin(), known->second.end());
      for (const auto& [key, value] : *node.as_table()) {
        if (!known->second.contains(std::string(key.str()))) {
          problem(section + "." + std::string(key.str()) + " is not a setting" +
                  did_you_mean(key.str(), keys));
        }
      }
    }
  }

 private:
  const toml::table& root_;
  std::string_view source_;
  std::vector<std::string> problems_;
  std::map<std::string, std::set<std::string>> known_;
  std::set<std::string> free_;
};

// Typed reads of one table. A value of the wrong kind is a problem naming its key and what to
// write instead; the setting keeps its default, and reading goes on to find the others.
class Section {
 public:
  // `parent` names the table that holds this one in messages: "buttons" for [buttons.yookassa].
  Section(FileReader& file, std::string_view name, std::string_view parent = {})
      : Section(file, file.root(), name, parent) {}
  Section(FileReader& file, const toml::table& within, std::string_view name,
          std::string_view parent = {})
      : file_(file),
        name_(parent.empty() ? std::string(name) : std::string(parent) + "." + std::string(name)) {
    if (parent.empty()) {
      file_.section_read(name_);
    }
    if (const auto* node = within.get(name)) {
      table_ = node->as_table();
      if (table_ == nullptr) {
        fail(name_, "a table");
      }
    }
  }

  void read(std::string_view key, std::string& out) const {
    if (const auto* n = node(key)) {
      if (!n->is_string()) {
        return fail(key, "a string");
      }
      out = n->as_string()->get();
    }
  }
  void read(std::string_view key, bool& out) const {
    if (const auto* n = node(key)) {
      if (!n->is_boolean()) {
        return fail(key, "true or false");
      }
      out = n->as_boolean()->get();
    }
  }
  template <class Int>
  requires std::is_integral_v<Int>
  void read_count(std::string_view key, Int& out, std::int64_t min) const {
    if (const auto* n = node(key)) {
      const auto v = n->value<std::int64_t>();
      if (!v || *v < min) {
        return fail(key, "a whole number of at least " + std::to_string(min));
      }
      out = static_cast<Int>(*v);
    }
  }
  // A number of units of `unit_seconds` seconds (1: seconds, 3600: hours): at least one tick of
  // Duration, since 0.5 would poll with no wait at all, and no more than Duration holds (neither
  // NaN nor infinity converts).
  template <class Duration>
  void read_duration(std::string_view key, Duration& out, double unit_seconds = 1) const {
    if (const auto* n = node(key)) {
      constexpr auto least = std::chrono::duration<double>(Duration(1)).count();
      constexpr auto most = std::chrono::duration<double>(Duration::max()).count();
      const auto v = n->value<double>();
      const double seconds = v ? *v * unit_seconds : 0;
      if (!v || !(seconds >= least && seconds < most)) {
        std::ostringstream range;
        range << "a number " << (unit_seconds == 1 ? "of seconds " : "") << "from "
              << least / unit_seconds << " to " << most / unit_seconds;
        return fail(key, range.str());
      }
      out = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    }
  }
  // As read_duration, where 0 is also taken: it turns the thing timed off.
  template <class Duration>
  void read_duration_or_off(std::string_view key, Duration& out, double unit_seconds = 1) const {
    if (const auto* n = node(key); n && n->value<double>() == 0.0) {
      out = Duration::zero();
      return;
    }
    read_duration(key, out, unit_seconds);
  }
  // Messages a second: 0 or more, 0 for no limit.
  void read_rate(std::string_view key, double& out) const {
    if (const auto* n = node(key)) {
      const auto v = n->value<double>();
      if (!v || !(*v >= 0) || *v > 1e6) {
        return fail(key, "a number of messages a second, 0 for no limit");
      }
      out = *v;
    }
  }
  // A list of addresses and networks (CIDR).
  void read_networks(std::string_view key, std::vector<http::Network>& out) const {
    if (const auto* n = node(key)) {
      const auto* list = n->as_array();
      if (list == nullptr) {
        return fail(key, "a list of addresses and networks, such as [\"185.71.76.0/27\"]");
      }
      out.clear();
      for (std::size_t i = 0; i < list->size(); ++i) {
        const auto text = (*list)[i].value<std::string>();
        try {
          out.push_back(http::parse_network(text.value_or("")));
        } catch (const std::invalid_argument& e) {
          fail(std::string(key) + "[" + std::to_string(i) + "]",
               std::string("an address or a network: ") + e.what());
        }
      }
    }
  }
  // How often: "10m", "1h", "1d" or a number of seconds; 0 for never.
  void read_interval(std::string_view key, std::chrono::seconds& out) const {
    if (const auto* n = node(key)) {
      // A number is read as its text would be, so that both meet the same bounds.
      const auto count = n->value_exact<std::int64_t>();
      const auto text =
          count ? std::optional(std::to_string(*count)) : n->value_exact<std::string>();
      const auto interval = parse_interval(text.value_or(""));
      if (!interval) {
        return fail(key,
                    "a time such as \"10m\", \"1h\" or \"1d\", or a number of seconds (0: never)");
      }
      out = *interval;
    }
  }
  // A value as JSON, for the tables the modules read; `key` names it in a problem.
  json::value to_json(const toml::node& n, const std::string& key) const {
    if (const auto* t = n.as_table()) {
      json::object o;
      for (const auto& [k, value] : *t) {
        o[std::string(k.str())] = to_json(value, key + "." + std::string(k.str()));
      }
      return o;
    }
    if (const auto* a = n.as_array()) {
      json::array arr;
      for (std::size_t i = 0; i < a->size(); ++i) {
        arr.push_back(to_json((*a)[i], key + "[" + std::to_string(i) + "]"));
      }
      return arr;
    }
    if (const auto* v = n.as_string()) {
      return json::string(v->get());
    }
    if (const auto* v = n.as_integer()) {
      return static_cast<std::int64_t>(v->get());
    }
    if (const auto* v = n.as_floating_point()) {
      return v->get();
    }
    if (const auto* v = n.as_boolean()) {
      return v->get();
    }
    fail(key, "a text, a number, true, false, a list or a table: no setting is a date or a time");
    return nullptr;
  }
  // A host:port to listen on, or empty where `may_be_empty`; no value when empty or refused. The
  // environment variable `variable` wins over the file, so that hosts started from one settings
  // file can listen apart.
  std::optional<ListenAddress> read_listen(std::string_view key, std::string& out,
                                           const Environment& env, std::string_view variable,
                                           bool may_be_empty, const std::string& expected) const {
    read(key, out);
    const auto set = env(variable);
    if (set) {
      out = *set;
    }
    if (may_be_empty && out.empty()) {
      return std::nullopt;
    }
    try {
      return parse_listen_address(out);
    } catch (const std::invalid_argument& e) {
      const auto why = expected + ": " + e.what();
      if (set) {
        file_.problems().push_back(std::string(variable) + " (environment) must be " + why);
      } else {
        fail(key, why);
      }
      return std::nullopt;
    }
  }
  // The node of `key`, which counts as read.
  const toml::node* node(std::string_view key) const {
    file_.key_read(name_, key);
    return table_ == nullptr ? nullptr : table_->get(key);
  }
  const toml::table* table() const { return table_; }
  const std::string& name() const { return name_; }
  // Every key of this table is someone else's name.
  void any_key() const { file_.any_key(name_); }

  void fail(std::string_view key, const std::string& expected) const {
    const std::string where = key == name_ ? name_ : name_ + "." + std::string(key);
    file_.problem(where + " must be " + expected);
  }

 private:
  FileReader& file_;
  std::string name_;
  const toml::table* table_ = nullptr;
};

void merge_into(json::object& target, const Section& section) {
  section.any_key();
  if (const auto* t = section.table()) {
    for (const auto& [key, value] : *t) {
      target[key.str()] = section.to_json(value, std::string(key.str()));
    }
  }
}

// [buttons.<name>] tables, each merged key by key into the captions of that name.
void merge_buttons(std::map<std::string, json::object, std::less<>>& target, FileReader& file) {
  const Section buttons(file, "buttons");
  buttons.any_key();
  const auto* tables = buttons.table();
  if (tables == nullptr) {
    return;
  }
  for (const auto& [name, node] : *tables) {
    if (!node.is_table()) {
      buttons.fail(name.str(), "a table of captions");
      continue;
    }
    merge_into(target[std::string(name.str())], Section(file, *tables, name.str(), "buttons"));
  }
}

std::vector<std::string> module_list(const Section& modules) {
  std::vector<std::string> paths;
  if (const auto* load = modules.node("load")) {
    const auto* list = load->as_array();
    if (list == nullptr) {
      modules.fail("load", "a list of module paths");
      return paths;
    }
    for (const auto& item : *list) {
      const auto path = item.value<std::string>();
      if (!path) {
        modules.fail("load", "a list of module paths");
        return {};
      }
      paths.push_back(*path);
    }
  }
  return paths;
}

// The list and table settings' defaults: host/config/defaults.toml, compiled in.
const toml::table& defaults() {
  static const toml::table table =
      toml::parse(default_settings_toml(), std::string_view("defaults.toml"));
  return table;
}

// The defaults' file, read like any other (it has no problems).
template <class Read>
void read_defaults(Read read) {
  FileReader file(defaults(), "defaults.toml");
  read(file);
}

bool wildcard_host(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "*";
}

// Two addresses that cannot both be listened on: one port, on one host or on every address.
bool same_port(const ListenAddress& a, const ListenAddress& b) {
  return a.port != 0 && a.port == b.port &&
         (a.host == b.host || wildcard_host(a.host) || wildcard_host(b.host));
}

bool loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

// An API's base URL: absolute, https, or plain http to this machine.
void check_api_url(const Section& section, std::string_view key, const std::string& url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http") ||
      parsed->host().empty()) {
    return section.fail(key,
                        "an absolute https:// URL (plain http:// for this machine only), "
                        "not \"" +
                            url + "\"");
  }
  if (parsed->scheme() == "http" && !loopback_host(parsed->host())) {
    section.fail(key, "https:// unless it names this machine (127.0.0.1, ::1 or localhost)");
  }
}

// The public URL Telegram posts updates to: https on a port Telegram accepts, with the path the
// host serves the Telegram route on.
void check_webhook_url(const Section& section, const std::string& url, const std::string& route) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty()) {
    return section.fail("webhook_url", "an absolute https:// URL (Telegram posts to https only)");
  }
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : "443";
  if (port != "443" && port != "80" && port != "88" && port != "8443") {
    section.fail("webhook_url", "on port 443, 80, 88 or 8443, the ports Telegram posts to");
  }
  const std::string path = parsed->path().empty() ? "/" : std::string(parsed->path());
  if (path != route) {
    section.fail("webhook_url", "a URL whose path is the Telegram route, " + route +
                                    " ([routes] telegram), not " + path);
  }
}

// The message templates may hold only the placeholders the host fills in.
void check_placeholders(const Section& section, std::string_view key, const std::string& text,
                        const std::vector<std::string>& known) {
  for (auto open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    const auto close = text.find('}', open);
    if (close == std::string::npos) {
      return;
    }
    const auto name = text.substr(open + 1, close - open - 1);
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::string list;
      for (const auto& k : known) {
        list += (list.empty() ? "{" : ", {") + k + "}";
      }
      section.fail(key, "a text whose placeholders are " + list + ", not {" + name + "}" +
                            did_you_mean(name, known));
    }
  }
}

// An environment text read as the type the file gives the same key.
json::value coerce(std::string_view name, const std::string& text, const json::value* file_value) {
  if (file_value == nullptr || file_value->is_string()) {
    return json::string(text);
  }
  if (file_value->is_bool()) {
    if (text == "true" || text == "1") {
      return true;
    }
    if (text == "false" || text == "0" || text.empty()) {
      return false;
    }
    throw SettingsError({"environment variable " + std::string(name) + " must be true or false"});
  }
  if (file_value->is_int64()) {
    std::int64_t v = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc{} || ptr != end) {
      throw SettingsError(
          {"environment variable " + std::string(name) + " must be a whole number"});
    }
    return v;
  }
  return json::string(text);
}

}  // namespace

Settings Settings::parse(std::string_view text, const Environment& env, std::string_view source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    std::ostringstream message;
    message << source << ":" << e.source().begin.line << ": " << e.description();
    throw SettingsError({message.str()});
  }

  Settings s;
  FileReader file(root, source);

  const Section routes(file, "routes");
  routes.any_key();
  if (const auto* table = routes.table()) {
    for (const auto& [key, node] : *table) {
      const std::string name(key.str());
      auto& path = name == "telegram" ? s.routes.telegram : s.routes.providers[name];
      routes.read(name, path);
      if (!path.starts_with('/')) {
        routes.fail(name, "a path that begins with /");
      }
    }
  }

  const Section telegram(file, "telegram");
  telegram.read("api_url", s.telegram.api_url);
  telegram.read("mode", s.telegram.mode);
  telegram.read("webhook_url", s.telegram.webhook_url);
  telegram.read_duration("poll_timeout_seconds", s.telegram.poll_timeout);
  telegram.read_count("max_pending_updates", s.telegram.max_pending_updates, 1);
  telegram.read_count("max_waiting_per_chat", s.telegram.max_waiting_per_chat, 1);
  if (s.telegram.mode != "polling" && s.telegram.mode != "webhook") {
    telegram.fail("mode", "\"polling\" or \"webhook\"");
  }
  check_api_url(telegram, "api_url", s.telegram.api_url);
  if (!s.telegram.webhook_url.empty()) {
    check_webhook_url(telegram, s.telegram.webhook_url, s.routes.telegram);
  }

  const Section http(file, "http");
  const auto http_listen =
      http.read_listen("listen", s.http.listen, env, "TOPUP_HTTP_LISTEN", false,
                       "host:port, such as 127.0.0.1:8080 or [::1]:8080 (port 0 picks one)");
  http.read_count("max_body_bytes", s.http.max_body_bytes, 1);
  http.read_count("max_connections", s.http.max_connections, 1);
  http.read_duration("handler_timeout_seconds", s.http.handler_timeout);

  const Section yookassa(file, "yookassa");
  yookassa.read("api_url", s.yookassa.api_url);
  yookassa.read_duration("timeout_seconds", s.yookassa.timeout);
  check_api_url(yookassa, "api_url", s.yookassa.api_url);
  yookassa.read_interval("reconcile_every", s.yookassa.reconcile_every);
  http.read_networks("trusted_proxies", s.http.trusted_proxies);
  // A provider's table (named as in [routes]) may limit where its notifications come from.
  for (const auto& [name, node] : file.root()) {
    if (node.is_table() && node.as_table()->contains("allowed_sources")) {
      Section(file, name.str())
          .read_networks("allowed_sources", s.allowed_sources[std::string(name.str())]);
    }
  }

  const Section store(file, "store");
  store.read("accounts", s.store.accounts);
  store.read("dialogue", s.store.dialogue);
  store.read("group_commit", s.store.group_commit);
  store.read_duration_or_off("forget_dialogues_after_days", s.store.forget_dialogues_after, 86400);
  store.read_duration("timeout_seconds", s.store.limits.call_timeout);
  store.read_duration("connect_timeout_seconds", s.store.limits.connect_timeout);
  store.read_duration("tcp_timeout_seconds", s.store.limits.tcp_timeout);
  store.read_count("max_waiting", s.store.limits.max_waiting, 1);
  const auto& accounts = s.store.accounts;
  const bool sqlite_file = accounts.starts_with("sqlite:") && accounts.size() > 7;
  // libpq's two spellings of a connection URI; libpq itself reads the rest when the store opens.
  const bool postgres_uri =
      accounts.starts_with("postgresql://") || accounts.starts_with("postgres://");
  if (!sqlite_file && !postgres_uri) {
    store.fail("accounts", "\"sqlite:<file>\" or a PostgreSQL URI \"postgresql://...\"");
  }
  if (!dialogue_kind(s.store.dialogue)) {
    // Never quotes the value: a URI may hold a password.
    store.fail("dialogue",
               "\"sqlite:<file>\", \"postgresql://...\", \"redis://...\" or \"memory\"");
  }

  const Section sandbox(file, "sandbox");
  sandbox.read("accounts", s.sandbox.accounts);
  if (!s.sandbox.accounts.starts_with("sqlite:") || s.sandbox.accounts.size() <= 7) {
    sandbox.fail("accounts", "\"sqlite:<file>\": the sandbox keeps its pretend payments in a file");
  }

  const Section modules(file, "modules");
  std::string dir;
  modules.read("dir", dir);
  s.modules.dir = dir;
  if (modules.node("load") != nullptr) {
    s.modules.load = module_list(modules);
  } else {
    read_defaults([&](FileReader& defaults_file) {
      s.modules.load = module_list(Section(defaults_file, "modules"));
    });
  }

  const Section outbox(file, "outbox");
  outbox.read_rate("global_per_second", s.outbox.global_per_second);
  outbox.read_rate("chat_per_second", s.outbox.chat_per_second);
  outbox.read_duration("give_up_after_hours", s.outbox.give_up_after, 3600);

  const Section metrics(file, "metrics");
  const auto metrics_listen =
      metrics.read_listen("listen", s.metrics.listen, env, "TOPUP_METRICS_LISTEN", true,
                          "host:port, such as 127.0.0.1:8081, or empty to serve /metrics with the "
                          "webhooks");
  if (http_listen && metrics_listen && same_port(*http_listen, *metrics_listen)) {
    metrics.fail("listen", "another port than [http] listen (" + s.http.listen +
                               "): one port takes one listener");
  }

  const Section log(file, "log");
  std::string level = "info";
  log.read("level", level);
  try {
    s.log_level = parse_log_level(level);
  } catch (const std::invalid_argument&) {
    log.fail("level", "debug, info, warning or error");
  }
  std::string format = "text";
  log.read("format", format);
  if (format == "json") {
    s.log_format = LogFormat::json;
  } else if (format != "text") {
    log.fail("format", "\"text\" or \"json\" (one JSON object a line, for log collectors)");
  }

  const Section messages(file, "messages");
  messages.read("payment_success", s.payment_success_text);
  check_placeholders(messages, "payment_success", s.payment_success_text, {"amount"});

  merge_into(s.config, Section(file, "config"));
  read_defaults([&](FileReader& defaults_file) {
    merge_into(s.texts, Section(defaults_file, "texts"));
    merge_buttons(s.buttons, defaults_file);
  });
  merge_into(s.texts, Section(file, "texts"));
  merge_buttons(s.buttons, file);

  s.telegram.token = env("TELEGRAM_BOT_TOKEN").value_or("");
  s.telegram.webhook_secret = env("TELEGRAM_WEBHOOK_SECRET").value_or("");
  const auto& secret = s.telegram.webhook_secret;
  const bool allowed = std::all_of(secret.begin(), secret.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '-';
  });
  if (!allowed || secret.size() > 256) {
    file.problems().push_back(
        "TELEGRAM_WEBHOOK_SECRET (environment) must be 1-256 characters of A-Z, a-z, 0-9, '_' "
        "and '-', the only ones Telegram accepts");
  }

  file.report_unknown();
  if (!file.problems().empty()) {
    throw SettingsError(std::move(file.problems()));
  }
  return s;
}

std::string Settings::Routes::of_provider(std::string_view provider) const {
  if (const auto set = providers.find(provider); set != providers.end()) {
    return set->second;
  }
  return "/webhooks/" + std::string(provider);
}

Settings Settings::load(const std::filesystem::path& file, const Environment& env) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw SettingsError({"cannot read settings file " + file.string()});
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto settings = parse(text.str(), env, file.string());
  settings.source = file.string();
  const auto folder = file.parent_path();
  for (auto* setting :
       {&settings.store.accounts, &settings.store.dialogue, &settings.sandbox.accounts}) {
    if (setting->starts_with("sqlite:")) {
      const std::filesystem::path path = sqlite_file(*setting);
      if (path.is_relative()) {
        *setting = "sqlite:" + (folder / path).lexically_normal().string();
      }
    }
  }
  return settings;
}

std::string Settings::sqlite_file(const std::string& setting) {
  return setting.substr(std::string_view("sqlite:").size());
}

std::optional<Settings::DialogueKind> Settings::dialogue_kind(std::string_view setting) {
  if (setting == "memory") {
    return DialogueKind::memory;
  }
  if (setting.starts_with("sqlite:") && setting.size() > std::string_view("sqlite:").size()) {
    return DialogueKind::sqlite;
  }
  // libpq takes either scheme.
  if (setting.starts_with("postgresql://") || setting.starts_with("postgres://")) {
    return DialogueKind::postgresql;
  }
  if (setting.starts_with("redis://")) {
    return DialogueKind::redis;
  }
  return std::nullopt;
}

std::optional<json::value> Settings::config_value(std::string_view name,
                                                  const Environment& env) const {
  const auto* file_value = config.if_contains(name);
  if (auto text = env(name)) {
    return coerce(name, *text, file_value);
  }
  if (file_value != nullptr) {
    return *file_value;
  }
  return std::nullopt;
}

}  // namespace host
