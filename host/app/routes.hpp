#pragma once
#include <atomic>
#include <vector>

#include "host/app/providers.hpp"
#include "host/http/server.hpp"

namespace host::app {

// GET /healthz (200 while `ready`, else 503), and each enabled provider's webhook on its route:
// a provider that is off has no route, so its notifications get 404.
void mount_routes(http::Server& server, const std::vector<Provider>& providers,
                  const std::atomic<bool>& ready);

}  // namespace host::app
