#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "host/config/settings.hpp"
#include "host/modules/module_object.hpp"

namespace host::app {

// A payment provider that a loaded module offers, as this host runs it.
struct Provider {
  ProviderRecord record;
  HttpHandler webhook;  // the module's handler the record names; none without a webhook
  std::string route;    // where the webhook is served: [routes] <name>, or /webhooks/<name>
  bool enabled = false;
  bool emulated = false;  // a stand-in plays the provider (the sandbox)
};

// The providers of the loaded modules, in load order: a provider is enabled while its enable
// setting is true (read by `config`) or it is emulated. Throws std::logic_error when a module's
// record names a webhook handler it does not have.
std::vector<Provider> providers_of(
    const std::vector<std::shared_ptr<const ModuleObject>>& modules, const Settings::Routes& routes,
    const std::function<std::optional<boost::json::value>(std::string_view)>& config,
    const std::function<bool(const ProviderRecord&)>& emulated);

}  // namespace host::app
