#include "host/app/startup_checks.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include <unistd.h>

#include <boost/json/serialize.hpp>

#include "host/app/text_shapes.hpp"
#include "host/redis/client.hpp"
#include "host/text/nearest.hpp"
#include "host/text/setting_value.hpp"

namespace host::app {
namespace {

// A required setting is missing when it is set nowhere, or set to nothing: an empty text, or 0
// for a number (also when written as a text).
bool unset(const std::optional<boost::json::value>& value, SettingSpec::Kind kind) {
  return !value || !truthy(*value) ||
         (kind == SettingSpec::Kind::integer && as_text(*value) == "0");
}

}  // namespace

std::vector<std::string> startup_problems(const Settings& settings, bool uses_telegram_api,
                                          const std::vector<Provider>& providers,
                                          const ConfigLookup& config,
                                          const std::set<std::string, std::less<>>& missing) {
  std::vector<std::string> found;
  if (uses_telegram_api && settings.telegram.token.empty()) {
    found.push_back("TELEGRAM_BOT_TOKEN is not set: put the bot's token in the environment");
  }
  if (uses_telegram_api && settings.telegram.mode == "webhook") {
    if (settings.telegram.webhook_url.empty()) {
      found.push_back("telegram.webhook_url is empty: webhook mode needs the public URL of " +
                      settings.routes.telegram);
    }
    if (settings.telegram.webhook_secret.empty()) {
      found.push_back("TELEGRAM_WEBHOOK_SECRET is not set: webhook mode checks it on every update");
    }
  }
  for (const auto& provider : providers) {
    if (!provider.enabled || provider.emulated) {
      continue;
    }
    for (const auto& setting : provider.record.settings) {
      if (setting.required_when_enabled && !missing.contains(setting.name) &&
          unset(config(setting.name), setting.kind)) {
        const bool number = setting.kind == SettingSpec::Kind::integer;
        found.push_back(settings.source + ": config." + setting.name +
                        (number ? " is not set: " : " is empty: ") + setting.meaning);
      }
    }
  }
  return found;
}

namespace {

// Where a `config` name's value came from, for a problem's text.
std::string where_set(const Settings& settings, const Environment& env, const std::string& name) {
  return env(name) ? "environment variable " + name : settings.source + ": config." + name;
}

bool digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> kind_problem(const SettingSpec& spec, const boost::json::value& value) {
  switch (spec.kind) {
    case SettingSpec::Kind::flag:
      if (!value.is_bool()) {
        return "must be true or false, not " + boost::json::serialize(value);
      }
      break;
    case SettingSpec::Kind::integer:
      if (!value.is_int64() && !(value.is_string() && digits(std::string(value.get_string())))) {
        return "must be a whole number (" + spec.meaning + "), not " +
               boost::json::serialize(value);
      }
      break;
    case SettingSpec::Kind::text:
      if (!value.is_string() && !value.is_number()) {
        return "must be a text (" + spec.meaning + "), not " + boost::json::serialize(value);
      }
      break;
  }
  return std::nullopt;
}

std::vector<std::string> names_of(const std::set<std::string, std::less<>>& set) {
  return {set.begin(), set.end()};
}

const std::set<std::string, std::less<>>& imported_from(const HostNamespace& ns,
                                                        std::string_view module) {
  static const std::set<std::string, std::less<>> none;
  const auto* found = ns.find(module);
  return found != nullptr ? found->imported() : none;
}

// The names in [config], [texts], [buttons.*] and [routes] that no loaded module or provider
// reads, each with the nearest one that is read.
std::vector<std::string> unread_names(const Settings& settings,
                                      const std::vector<Provider>& providers,
                                      const HostNamespace& ns, const Settings& defaults) {
  std::vector<std::string> found;
  const auto& file = settings.source;
  const auto& config_names = imported_from(ns, "config");
  for (const auto& [name, value] : settings.config) {
    if (!config_names.contains(name)) {
      found.push_back(file + ": config." + std::string(name) +
                      " is not a name any loaded module reads" +
                      did_you_mean(name, names_of(config_names)));
    }
  }
  const auto& text_names = imported_from(ns, "handlers.texts");
  for (const auto& [name, value] : settings.texts) {
    if (!text_names.contains(name) && !defaults.texts.contains(name)) {
      found.push_back(file + ": texts." + std::string(name) +
                      " is not a name any loaded module reads" +
                      did_you_mean(name, names_of(text_names)));
    }
  }
  for (const auto& [table, captions] : settings.buttons) {
    const auto* module = ns.find("handlers.buttons." + table);
    const bool read = module != nullptr && !module->imported().empty();
    const auto default_table = defaults.buttons.find(table);
    if (!read && default_table == defaults.buttons.end()) {
      found.push_back(file + ": [buttons." + table + "] holds captions no loaded module reads");
      continue;
    }
    for (const auto& [name, value] : captions) {
      const bool default_name =
          default_table != defaults.buttons.end() && default_table->second.contains(name);
      if (read && !module->imported().contains(name) && !default_name) {
        found.push_back(file + ": buttons." + table + "." + std::string(name) +
                        " is not a caption any loaded module reads" +
                        did_you_mean(name, names_of(module->imported())));
      }
    }
  }

  std::vector<std::string> provider_names;
  for (const auto& provider : providers) {
    provider_names.push_back(provider.record.name);
  }
  for (const auto& [name, path] : settings.routes.providers) {
    if (std::find(provider_names.begin(), provider_names.end(), name) == provider_names.end()) {
      found.push_back(file + ": routes." + name + " is not the route of a loaded provider" +
                      did_you_mean(name, provider_names));
    }
  }
  return found;
}

// What keeps the stores from opening: an SQLite file in a folder that is not there or that this
// user cannot write (SQLite makes the -wal and -shm files beside it), or a file it cannot write,
// and a Redis URL the client refuses.
std::vector<std::string> store_problems(const Settings& settings) {
  std::vector<std::string> found;
  const auto& file = settings.source;
  for (const auto& [key, setting] : {std::pair{"accounts", &settings.store.accounts},
                                     std::pair{"dialogue", &settings.store.dialogue}}) {
    if (Settings::dialogue_kind(*setting) == Settings::DialogueKind::redis) {
      try {
        redis::check_url(*setting);
      } catch (const std::invalid_argument& e) {
        found.push_back(file + ": store." + key + ": " + e.what());
      }
    }
    if (!setting->starts_with("sqlite:")) {
      continue;
    }
    const auto path = std::filesystem::absolute(Settings::sqlite_file(*setting));
    const auto folder = path.parent_path();
    if (!std::filesystem::is_directory(folder)) {
      found.push_back(file + ": store." + key + " names a file in " + folder.string() +
                      ", a folder that does not exist: make it, or name a file elsewhere");
    } else if (::access(folder.c_str(), W_OK) != 0) {
      found.push_back(file + ": store." + key + " names a file in " + folder.string() +
                      ", a folder this user cannot write (SQLite keeps its -wal and -shm files "
                      "beside the database): let the bot's user write there, or name a file "
                      "elsewhere");
    } else if (std::filesystem::exists(path) && ::access(path.c_str(), W_OK) != 0) {
      found.push_back(file + ": store." + key + " names " + path.string() +
                      ", a file this user cannot write: let the bot's user write it");
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> settings_problems(const Settings& settings,
                                           const std::vector<Provider>& providers,
                                           const HostNamespace& ns, const ConfigLookup& config,
                                           const Environment& env, bool all_loaded) {
  std::vector<std::string> found;

  for (const auto& provider : providers) {
    if (provider.emulated) {
      continue;  // its stand-in takes whatever the module took
    }
    for (const auto& spec : provider.record.settings) {
      std::optional<boost::json::value> value;
      try {
        value = config(spec.name);
      } catch (const SettingsError& e) {
        found.insert(found.end(), e.problems().begin(), e.problems().end());
        continue;
      }
      if (value && !value->is_null()) {
        if (const auto problem = kind_problem(spec, *value)) {
          found.push_back(where_set(settings, env, spec.name) + " " + *problem);
        }
      }
    }
  }

  // The defaults' own names are never unknown: a module that is not loaded may read them.
  const auto defaults = Settings::parse("", [](std::string_view) { return std::nullopt; });
  if (all_loaded) {
    const auto unread = unread_names(settings, providers, ns, defaults);
    found.insert(found.end(), unread.begin(), unread.end());
  }
  const auto shapes = text_shape_problems(settings, defaults.texts);
  found.insert(found.end(), shapes.begin(), shapes.end());
  const auto stores = store_problems(settings);
  found.insert(found.end(), stores.begin(), stores.end());
  return found;
}

}  // namespace host::app
