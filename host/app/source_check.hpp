#pragma once
#include <string>
#include <vector>

#include "host/app/providers.hpp"
#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"

namespace host::app {

// Puts the source check in front of the webhook of every provider whose table in the settings
// has allowed_sources: a request whose client (see http::client_address, with [http]
// trusted_proxies) is outside them is answered 403 and logged, and the module's handler never
// runs, so no API is asked about it. A provider a stand-in emulates is left as it is.
void check_sources(std::vector<Provider>& providers, const Settings& settings, Logger& log);

// Puts behind every provider's webhook the host's own line for a notification it refuses
// (answered 400: a forged signature, a body that does not read): the client, as the source check
// tells it, and the notification's id where the provider's record says it is, so that a refusal
// can be traced. The module's own line stays as it is.
void note_refusals(std::vector<Provider>& providers, const Settings& settings, Logger& log);

// The settings of the operator's tools that name what is not there: allowed_sources in the
// table of no loaded provider (a misspelt name would leave the check off), reconcile_every
// without the provider whose payments it lists. A table of no provider is not told while a module
// failed to load (`all_loaded` false): it may be that module's.
std::vector<std::string> operator_setting_problems(const Settings& settings,
                                                   const std::vector<Provider>& providers,
                                                   bool all_loaded = true);

}  // namespace host::app
