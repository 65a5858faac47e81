#include "host/app/startup_checks.hpp"

#include "host/text/setting_value.hpp"

namespace host::app {
namespace {

// A required setting is missing when it is set nowhere, or set to nothing: an empty text, or 0
// for a number (also when written as a text).
bool missing(const std::optional<boost::json::value>& value, SettingSpec::Kind kind) {
  return !value || !truthy(*value) ||
         (kind == SettingSpec::Kind::integer && as_text(*value) == "0");
}

}  // namespace

std::vector<std::string> startup_problems(const Settings& settings, bool uses_telegram_api,
                                          const std::vector<Provider>& providers,
                                          const ConfigLookup& config) {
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
      if (setting.required_when_enabled && missing(config(setting.name), setting.kind)) {
        const bool number = setting.kind == SettingSpec::Kind::integer;
        found.push_back(setting.name + (number ? " is not set: " : " is empty: ") +
                        setting.meaning);
      }
    }
  }
  return found;
}

}  // namespace host::app
