#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "host/app/providers.hpp"
#include "host/config/settings.hpp"

namespace host::app {

// A name of the `config` host module: its value, or no value when it is set nowhere.
using ConfigLookup = std::function<std::optional<boost::json::value>(std::string_view name)>;

// What stops the bot from starting safely, each a sentence that names the setting to fill:
// the Telegram token and webhook settings when the bot talks to the Bot API, and every setting
// an enabled provider's record requires.
std::vector<std::string> startup_problems(const Settings& settings, bool uses_telegram_api,
                                          const std::vector<Provider>& providers,
                                          const ConfigLookup& config);

}  // namespace host::app
