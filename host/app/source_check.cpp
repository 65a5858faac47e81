#include "host/app/source_check.hpp"

#include "host/http/networks.hpp"
#include "host/reconcile/reconcile.hpp"

namespace host::app {
namespace {

std::optional<boost::asio::ip::address> client_of(const http::Request& request,
                                                  const std::vector<http::Network>& trusted) {
  return http::client_address(request.remote_address(), request.header_values("X-Forwarded-For"),
                              trusted);
}

// The client for a log line: its address, or the connection's when the proxy's header is broken.
std::string client_text(const std::optional<boost::asio::ip::address>& client,
                        const http::Request& request) {
  return client ? client->to_string()
                : request.remote_address().to_string() +
                      " (its X-Forwarded-For holds an entry that is no address)";
}

awaitable<http::Response> only_from(const std::vector<http::Network>& allowed,
                                    const std::vector<http::Network>& trusted_proxies,
                                    const std::string& provider, const HttpHandler& handler,
                                    Logger& log, const http::Request& request) {
  const auto client = client_of(request, trusted_proxies);
  if (!client || !http::contains(allowed, *client)) {
    log.warning("Refused a request to " + std::string(request.path()) + " from " +
                client_text(client, request) + ": not in [" + provider + "] allowed_sources");
    co_return http::Response{.status = 403};
  }
  co_return co_await handler(request);
}

// The id a notification gives itself where the record says: a form field, or a JSON pointer
// into a JSON body. Empty when it has none there, or its body does not read.
std::string notification_id(const std::string& where, const http::Request& request) {
  try {
    if (where.starts_with('/')) {
      const auto body = request.json();
      boost::system::error_code missing;
      const auto* found = body.find_pointer(where, missing);
      return found != nullptr && found->is_string() ? std::string(found->get_string()) : "";
    }
    return request.post().get(where).value_or("");
  } catch (const http::BadRequest&) {
    return "";
  }
}

awaitable<http::Response> noting_refusals(const std::string& provider, const std::string& where,
                                          const std::vector<http::Network>& trusted_proxies,
                                          const HttpHandler& handler, Logger& log,
                                          const http::Request& request) {
  std::exception_ptr unreadable;
  http::Response response;
  try {
    response = co_await handler(request);
  } catch (const http::BadRequest&) {
    unreadable = std::current_exception();
  }
  if (unreadable || response.status == 400) {
    const auto id = where.empty() ? std::string() : notification_id(where, request);
    const auto name = where.starts_with('/') ? where.substr(where.rfind('/') + 1) : where;
    log.warning("Refused a " + provider + " notification from " +
                client_text(client_of(request, trusted_proxies), request) +
                (where.empty() ? ""
                 : id.empty()  ? " (it has no " + name + ")"
                               : " (" + name + " " + id + ")") +
                ": answered 400");
  }
  if (unreadable) {
    std::rethrow_exception(unreadable);
  }
  co_return response;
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

void note_refusals(std::vector<Provider>& providers, const Settings& settings, Logger& log) {
  for (auto& provider : providers) {
    provider.webhook = [name = provider.record.name, where = provider.record.notification_id,
                        trusted = settings.http.trusted_proxies,
                        handler = std::move(provider.webhook), &log](const http::Request& request) {
      return noting_refusals(name, where, trusted, handler, log, request);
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
