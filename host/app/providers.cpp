#include "host/app/providers.hpp"

#include <stdexcept>

#include "host/text/setting_value.hpp"

namespace host::app {

std::vector<Provider> providers_of(
    const std::vector<std::shared_ptr<const ModuleObject>>& modules, const Settings::Routes& routes,
    const std::function<std::optional<boost::json::value>(std::string_view)>& config,
    const std::function<bool(const ProviderRecord&)>& emulated) {
  std::vector<Provider> providers;
  for (const auto& module : modules) {
    if (!module->provider) {
      continue;
    }
    const auto& record = *module->provider;
    HttpHandler webhook;
    if (!record.webhook.empty()) {
      const auto handler = module->http_handlers.find(record.webhook);
      if (handler == module->http_handlers.end()) {
        throw std::logic_error("module " + module->path + " offers provider " + record.name +
                               " with webhook " + record.webhook + ", which it does not define");
      }
      webhook = handler->second;
    }
    const bool stand_in = emulated && emulated(record);
    const auto flag = config(record.enable_setting);
    providers.push_back(Provider{.record = record,
                                 .webhook = std::move(webhook),
                                 .route = routes.of_provider(record.name),
                                 .enabled = stand_in || (flag && truthy(*flag)),
                                 .emulated = stand_in});
  }
  return providers;
}

}  // namespace host::app
