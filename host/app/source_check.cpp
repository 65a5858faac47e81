#include "host/app/source_check.hpp"

#include "host/http/networks.hpp"
#include "host/reconcile/reconcile.hpp"

namespace host::app {
namespace {

awaitable<http::Response> only_from(const std::vector<http::Network>& allowed,
                                    const std::vector<http::Network>& trusted_proxies,
                                    const std::string& provider, const HttpHandler& handler,
                                    Logger& log, const http::Request& request) {
  const auto client = http::client_address(
      request.remote_address(), request.header_values("X-Forwarded-For"), trusted_proxies);
  if (!client || !http::contains(allowed, *client)) {
    log.warning("Refused a request to " + std::string(request.path()) + " from " +
                (client ? client->to_string()
                        : request.remote_address().to_string() + " (its X-Forwarded-For holds " +
                              "an entry that is no address)") +
                ": not in [" + provider + "] allowed_sources");
    co_return http::Response{.status = 403};
  }
  co_return co_await handler(request);
}

}  // namespace

void check_sources(std::vector<Provider>& providers, const Settings& settings, Logger& log) {
  for (auto& provider : providers) {
    const auto allowed = settings.allowed_sources.find(provider.record.name);
    if (allowed == settings.allowed_sources.end() || provider.emulated) {
      continue;
    }
    provider.webhook = [allowed = allowed->second, trusted = settings.http.trusted_proxies,
                        name = provider.record.name, handler = std::move(provider.webhook),
                        &log](const http::Request& request) {
      return only_from(allowed, trusted, name, handler, log, request);
    };
  }
}

std::vector<std::string> operator_setting_problems(const Settings& settings,
                                                   const std::vector<Provider>& providers,
                                                   bool all_loaded) {
  const auto find = [&](std::string_view name) -> const Provider* {
    for (const auto& provider : providers) {
      if (provider.record.name == name) {
        return &provider;
      }
    }
    return nullptr;
  };
  std::vector<std::string> found;
  for (const auto& [name, networks] : settings.allowed_sources) {
    if (all_loaded && find(name) == nullptr) {
      found.push_back("[" + name + "] allowed_sources is set, but no loaded module offers a " +
                      "provider named " + name + ": check the table's name");
    }
  }
  const auto* yookassa = find(reconcile::kProvider);
  if (settings.yookassa.reconcile_every.count() > 0 &&
      (yookassa == nullptr || !yookassa->enabled)) {
    found.push_back(std::string("[yookassa] reconcile_every is set, but no enabled provider is "
                                "named ") +
                    reconcile::kProvider + ": enable it, or leave reconcile_every out");
  }
  return found;
}

}  // namespace host::app
