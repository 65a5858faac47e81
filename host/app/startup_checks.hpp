#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "host/app/providers.hpp"
#include "host/config/settings.hpp"
#include "host/modules/host_namespace.hpp"

namespace host::app {

// A name of the `config` host module: its value, or no value when it is set nowhere.
using ConfigLookup = std::function<std::optional<boost::json::value>(std::string_view name)>;

// What stops the bot from starting safely, each a sentence that names the setting to fill:
// the Telegram token and webhook settings when the bot talks to the Bot API, and every setting
// an enabled provider's record requires.
// A setting in `missing` was reported as set nowhere already.
std::vector<std::string> startup_problems(const Settings& settings, bool uses_telegram_api,
                                          const std::vector<Provider>& providers,
                                          const ConfigLookup& config,
                                          const std::set<std::string, std::less<>>& missing = {});

// What the settings get wrong once the modules are loaded and their records known: a setting a
// record lists that is not of the kind its module reads (a flag, a whole number), a name in
// [config], [texts], [buttons.*] or [routes] that no loaded module or provider reads (with the
// nearest one that is), and a store file whose folder does not exist. Each names the file, the
// key and what to write instead. While a module failed to load (`all_loaded` false), no name is
// called unread: that module would have read some of them.
std::vector<std::string> settings_problems(const Settings& settings,
                                           const std::vector<Provider>& providers,
                                           const HostNamespace& ns, const ConfigLookup& config,
                                           const Environment& env, bool all_loaded = true);

}  // namespace host::app
