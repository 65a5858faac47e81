#include "host/config/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>
#include <boost/json.hpp>

#include "host/config/default_settings.hpp"

namespace host {
namespace json = boost::json;

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  };
}

namespace {

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Typed reads of one table; a key of the wrong type is an error that names it.
class Section {
 public:
  // `parent` names the table that holds this one in messages: "buttons" for [buttons.yookassa].
  Section(const toml::table& root, std::string_view name, std::string_view source,
          std::string_view parent = {})
      : name_(parent.empty() ? std::string(name) : std::string(parent) + "." + std::string(name)),
        source_(source) {
    if (const auto* node = root.get(name)) {
      table_ = node->as_table();
      if (table_ == nullptr) {
        fail(name_, "a table");
      }
    }
  }

  void read(std::string_view key, std::string& out) const {
    if (const auto* n = node(key)) {
      if (!n->is_string()) {
        fail(key, "a string");
      }
      out = n->as_string()->get();
    }
  }
  void read(std::string_view key, bool& out) const {
    if (const auto* n = node(key)) {
      if (!n->is_boolean()) {
        fail(key, "true or false");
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
        fail(key, "a whole number of at least " + std::to_string(min));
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
        fail(key, range.str());
      }
      out = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    }
  }
  // Messages a second: 0 or more, 0 for no limit.
  void read_rate(std::string_view key, double& out) const {
    if (const auto* n = node(key)) {
      const auto v = n->value<double>();
      if (!v || !(*v >= 0) || *v > 1e6) {
        fail(key, "a number of messages a second, 0 for no limit");
      }
      out = *v;
    }
  }
  // A value as JSON, for the tables the modules read; `key` names it in an error.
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
  }
  const toml::node* node(std::string_view key) const {
    return table_ == nullptr ? nullptr : table_->get(key);
  }
  const toml::table* table() const { return table_; }

  [[noreturn]] void fail(std::string_view key, const std::string& expected) const {
    const std::string where = key == name_ ? name_ : name_ + "." + std::string(key);
    throw SettingsError(std::string(source_) + ": " + where + " must be " + expected);
  }

 private:
  std::string name_;
  std::string_view source_;
  const toml::table* table_ = nullptr;
};

void merge_into(json::object& target, const Section& section) {
  if (const auto* t = section.table()) {
    for (const auto& [key, value] : *t) {
      target[key.str()] = section.to_json(value, std::string(key.str()));
    }
  }
}

// [buttons.<name>] tables, each merged key by key into the captions of that name.
void merge_buttons(std::map<std::string, json::object, std::less<>>& target,
                   const toml::table& root, std::string_view source) {
  const auto* buttons = root.get("buttons");
  if (buttons == nullptr) {
    return;
  }
  const auto* tables = buttons->as_table();
  if (tables == nullptr) {
    throw SettingsError(std::string(source) + ": buttons must be a table of caption tables");
  }
  for (const auto& [name, node] : *tables) {
    if (!node.is_table()) {
      throw SettingsError(std::string(source) + ": buttons." + std::string(name.str()) +
                          " must be a table of captions");
    }
    merge_into(target[std::string(name.str())], Section(*tables, name.str(), source, "buttons"));
  }
}

std::vector<std::string> module_list(const Section& modules) {
  std::vector<std::string> paths;
  if (const auto* load = modules.node("load")) {
    const auto* list = load->as_array();
    if (list == nullptr) {
      modules.fail("load", "a list of module paths");
    }
    for (const auto& item : *list) {
      const auto path = item.value<std::string>();
      if (!path) {
        modules.fail("load", "a list of module paths");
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
    throw SettingsError("environment variable " + std::string(name) + " must be true or false");
  }
  if (file_value->is_int64()) {
    std::int64_t v = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc{} || ptr != end) {
      throw SettingsError("environment variable " + std::string(name) + " must be a whole number");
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
    throw SettingsError(message.str());
  }

  Settings s;
  const Section telegram(root, "telegram", source);
  telegram.read("api_url", s.telegram.api_url);
  telegram.read("mode", s.telegram.mode);
  telegram.read("webhook_url", s.telegram.webhook_url);
  telegram.read_duration("poll_timeout_seconds", s.telegram.poll_timeout);
  if (s.telegram.mode != "polling" && s.telegram.mode != "webhook") {
    telegram.fail("mode", "\"polling\" or \"webhook\"");
  }

  const Section http(root, "http", source);
  http.read("listen", s.http.listen);
  http.read_count("max_body_bytes", s.http.max_body_bytes, 1);
  http.read_count("max_connections", s.http.max_connections, 1);

  const Section routes(root, "routes", source);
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

  const Section yookassa(root, "yookassa", source);
  yookassa.read("api_url", s.yookassa.api_url);
  yookassa.read_duration("timeout_seconds", s.yookassa.timeout);

  const Section store(root, "store", source);
  store.read("accounts", s.store.accounts);
  store.read("dialogue", s.store.dialogue);
  store.read("group_commit", s.store.group_commit);
  store.read_duration("forget_dialogues_after_days", s.store.forget_dialogues_after, 86400);
  const auto& accounts = s.store.accounts;
  const bool sqlite_file = accounts.starts_with("sqlite:") && accounts.size() > 7;
  // libpq's two spellings of a connection URI; libpq itself reads the rest when the store opens.
  const bool postgres_uri =
      accounts.starts_with("postgresql://") || accounts.starts_with("postgres://");
  if (!sqlite_file && !postgres_uri) {
    store.fail("accounts", "\"sqlite:<file>\" or a PostgreSQL URI \"postgresql://...\"");
  }
  if (s.store.dialogue != "memory" &&
      (!s.store.dialogue.starts_with("sqlite:") || s.store.dialogue.size() == 7)) {
    store.fail("dialogue", "\"sqlite:<file>\" or \"memory\"");
  }

  const Section modules(root, "modules", source);
  std::string dir;
  modules.read("dir", dir);
  s.modules.dir = dir;
  s.modules.load = modules.node("load") != nullptr
                       ? module_list(modules)
                       : module_list(Section(defaults(), "modules", "defaults.toml"));

  const Section outbox(root, "outbox", source);
  outbox.read_rate("global_per_second", s.outbox.global_per_second);
  outbox.read_rate("chat_per_second", s.outbox.chat_per_second);
  outbox.read_duration("give_up_after_hours", s.outbox.give_up_after, 3600);

  const Section log(root, "log", source);
  std::string level = "info";
  log.read("level", level);
  try {
    s.log_level = parse_log_level(level);
  } catch (const std::invalid_argument&) {
    log.fail("level", "debug, info, warning or error");
  }

  const Section messages(root, "messages", source);
  messages.read("payment_success", s.payment_success_text);

  merge_into(s.config, Section(root, "config", source));
  merge_into(s.texts, Section(defaults(), "texts", "defaults.toml"));
  merge_into(s.texts, Section(root, "texts", source));
  merge_buttons(s.buttons, defaults(), "defaults.toml");
  merge_buttons(s.buttons, root, source);

  s.telegram.token = env("TELEGRAM_BOT_TOKEN").value_or("");
  s.telegram.webhook_secret = env("TELEGRAM_WEBHOOK_SECRET").value_or("");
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
    throw SettingsError("cannot read settings file " + file.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto settings = parse(text.str(), env, file.string());
  const auto folder = file.parent_path();
  for (auto* setting : {&settings.store.accounts, &settings.store.dialogue}) {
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
