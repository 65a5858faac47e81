#pragma once
#include <atomic>
#include <functional>
#include <string_view>
#include <vector>

#include "host/account_store/account_store.hpp"
#include "host/app/host_metrics.hpp"
#include "host/app/outbox_backlog.hpp"
#include "host/app/providers.hpp"
#include "host/app/readiness.hpp"
#include "host/http/server.hpp"

namespace host::app {

// GET /healthz, the liveness answer (200 once started, while the process runs; 503 while it
// starts or stops) with the host's `role` ({"status":"ok","role":"poller"}), GET /readyz (only
// "ready" or "not ready": anyone may ask here), and each enabled provider's webhook on its route,
// timed and counted by outcome: a provider that is off has no route, so its notifications get 404.
// /healthz and /readyz are answered also when webhooks fill the server's connections.
void mount_routes(http::Server& server, const std::vector<Provider>& providers,
                  const std::atomic<bool>& ready, std::function<std::string_view()> role,
                  Readiness& readiness, HostMetrics& metrics);

// GET /metrics, in the Prometheus text format, also when webhooks fill the server's connections;
// the outbox's gauges as `backlog` last read them, the bot's state from `status`. A scrape reads
// no store, and the text is rendered at most four times a second: a scrape sooner than that after
// the last waits for the next.
void mount_metrics(http::Server& server, HostMetrics& metrics, const OutboxBacklogGauge& backlog,
                   std::function<BotStatus()> status);

// GET /readyz with the reasons the bot is not ready, for the operator's own address.
void mount_readiness_reasons(http::Server& server, Readiness& readiness);

}  // namespace host::app
