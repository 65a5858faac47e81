#include "host/app/routes.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "host/errors.hpp"
#include "host/http/request.hpp"

namespace host::app {
namespace {

// /metrics is rendered at most once in this long, and a scrape that comes sooner after the last
// waits for the next: callers that scrape in a loop are paced by it, so that however many come,
// the event loop the webhooks share spends little on them. A scraper that asks every few seconds
// (Prometheus) is answered at once.
constexpr auto kRenderEvery = std::chrono::milliseconds(250);

// The provider's webhook, counted by the status it was answered with and timed. What the handler
// throws is answered by the server: 400 for a request it could not read, 503 for a store that
// could not take it (the provider sends it again), 500 for the rest.
awaitable<http::Response> notification(const HttpHandler& webhook, const std::string& provider,
                                       HostMetrics& metrics, const http::Request& request) {
  const auto began = std::chrono::steady_clock::now();
  std::exception_ptr error;
  unsigned status = 500;
  try {
    auto response = co_await webhook(request);
    metrics.notification(provider, response.status, std::chrono::steady_clock::now() - began);
    co_return response;
  } catch (const http::BadRequest&) {
    error = std::current_exception();
    status = 400;
  } catch (const Unavailable&) {
    error = std::current_exception();
    status = 503;
  } catch (...) {
    error = std::current_exception();
  }
  metrics.notification(provider, status, std::chrono::steady_clock::now() - began);
  std::rethrow_exception(error);
}

}  // namespace

void mount_routes(http::Server& server, const std::vector<Provider>& providers,
                  const std::atomic<bool>& ready, std::function<std::string_view()> role,
                  Readiness& readiness, HostMetrics& metrics) {
  server.route(
      "GET", "/healthz",
      [&ready, role = std::move(role)](const http::Request&) -> awaitable<http::Response> {
        boost::json::object body{{"status", ready.load() ? "ok" : "starting"}};
        if (ready.load()) {
          body["role"] = role();
        }
        co_return http::Response{.status = ready.load() ? 200u : 503u,
                                 .body = boost::json::serialize(body),
                                 .content_type = "application/json"};
      },
      http::Slots::reserved);
  server.route(
      "GET", "/readyz",
      [&readiness](const http::Request&) {
        return readiness.answer(Readiness::Detail::ready_or_not);
      },
      http::Slots::reserved);
  for (const auto& provider : providers) {
    if (provider.enabled && provider.webhook) {
      server.route("POST", provider.route,
                   [&webhook = provider.webhook, &name = provider.record.name,
                    &metrics](const http::Request& request) {
                     return notification(webhook, name, metrics, request);
                   });
    }
  }
}

void mount_metrics(http::Server& server, HostMetrics& metrics, const OutboxBacklogGauge& backlog,
                   std::function<BotStatus()> status) {
  struct Rendered {
    std::string text;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  server.route(
      "GET", "/metrics",
      [&metrics, &backlog, status = std::move(status),
       last = std::make_shared<Rendered>()](const http::Request&) -> awaitable<http::Response> {
        if (last->at && std::chrono::steady_clock::now() < *last->at + kRenderEvery) {
          boost::asio::steady_timer next(co_await boost::asio::this_coro::executor,
                                         *last->at + kRenderEvery);
          co_await next.async_wait(boost::asio::use_awaitable);
        }
        // The scrapes that waited together share the one rendering the first of them makes.
        if (!last->at || std::chrono::steady_clock::now() >= *last->at + kRenderEvery) {
          last->text = metrics.text(backlog.last(), status());
          last->at = std::chrono::steady_clock::now();
        }
        co_return http::Response{.body = last->text,
                                 .content_type = std::string(metrics::kContentType)};
      },
      http::Slots::reserved);
}

void mount_readiness_reasons(http::Server& server, Readiness& readiness) {
  server.route(
      "GET", "/readyz",
      [&readiness](const http::Request&) { return readiness.answer(Readiness::Detail::reasons); },
      http::Slots::reserved);
}

}  // namespace host::app
