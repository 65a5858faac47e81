#include "host/app/routes.hpp"

namespace host::app {

void mount_routes(http::Server& server, const std::vector<Provider>& providers,
                  const std::atomic<bool>& ready) {
  server.route("GET", "/healthz", [&ready](const http::Request&) -> awaitable<http::Response> {
    const bool up = ready.load();
    co_return http::Response{
        .status = up ? 200u : 503u, .body = up ? "ok" : "starting", .content_type = "text/plain"};
  });
  for (const auto& provider : providers) {
    if (provider.enabled) {
      server.route("POST", provider.route, provider.webhook);
    }
  }
}

}  // namespace host::app
