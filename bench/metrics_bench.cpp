// What recording a metric costs on the webhook path: a counter increment and a histogram
// observation on a child the caller holds, the same through a label lookup, a fractional add, and
// each from 1 and 4 threads on one child (the threads share its cache line, the worst case). And
// what a scrape of a registry the size of the bot's costs.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "host/metrics/registry.hpp"

namespace {

namespace metrics = host::metrics;

// Latency buckets from 0.5 ms to 10 s, as a handler's or a store commit's would be.
const std::vector<double> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                     0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Observed values spread over the buckets (0.1 ms to 20 s, evenly in log), so the bucket search
// does not always take the same branch.
std::array<double, 64> spread_values() {
  std::array<double, 64> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = 1e-4 * std::pow(2e5, static_cast<double>(i) / (values.size() - 1));
  }
  return values;
}

void register_recording(metrics::Registry& registry) {
  auto& notifications = registry.counter_family("topup_notifications_total", "Notifications.",
                                                {"provider", "outcome"});
  for (const auto* provider : {"yookassa", "yoomoney"}) {
    for (const auto* outcome :
         {"credited", "duplicate", "refused_signature", "not_paid", "value_error", "failure"}) {
      notifications.labels({provider, outcome});
    }
  }
  metrics::Counter& credited = notifications.labels({"yoomoney", "credited"});
  metrics::Counter& roubles = registry.counter("topup_credited_rubles_total", "Roubles.");
  metrics::Histogram& latency = registry.histogram("topup_handler_seconds", "Latency.", kBounds);

  for (const int threads : {1, 4}) {
    benchmark::RegisterBenchmark("BM_CounterInc", [&credited](benchmark::State& state) {
      for (auto _ : state) {
        credited.inc();
      }
    })->Threads(threads);
    benchmark::RegisterBenchmark("BM_HistogramObserve", [&latency](benchmark::State& state) {
      const auto values = spread_values();
      std::size_t i = 0;
      for (auto _ : state) {
        latency.observe(values[i]);
        i = (i + 1) % values.size();
      }
    })->Threads(threads);
  }
  benchmark::RegisterBenchmark("BM_CounterIncByLabels", [&notifications](benchmark::State& state) {
    for (auto _ : state) {
      notifications.labels({"yoomoney", "credited"}).inc();
    }
  });
  benchmark::RegisterBenchmark("BM_CounterAddRoubles", [&roubles](benchmark::State& state) {
    for (auto _ : state) {
      roubles.add(300.5);
    }
  });
}

// About the families the bot will expose, with every child recorded once.
void register_scrape(metrics::Registry& registry) {
  auto& notifications = registry.counter_family(
      "scrape_notifications_total", "Notifications by outcome.", {"provider", "outcome"});
  auto& roubles = registry.counter_family("scrape_credited_rubles_total", "", {"provider"});
  auto& calls = registry.counter_family("scrape_yookassa_calls_total", "", {"outcome"});
  auto& call_seconds =
      registry.histogram_family("scrape_yookassa_seconds", "", {"outcome"}, kBounds);
  for (const auto* provider : {"yookassa", "yoomoney"}) {
    roubles.labels({provider}).add(300.5);
    for (const auto* outcome :
         {"credited", "duplicate", "refused_signature", "not_paid", "value_error", "failure"}) {
      notifications.labels({provider, outcome}).inc(12345);
    }
  }
  for (const auto* outcome : {"ok", "refused", "failed"}) {
    calls.labels({outcome}).inc(42);
    call_seconds.labels({outcome}).observe(0.03);
  }
  registry.counter("scrape_updates_total", "").inc(1000);
  registry.counter("scrape_updates_failed_total", "").inc(3);
  registry.histogram("scrape_handler_seconds", "", kBounds).observe(0.002);
  registry.histogram("scrape_commit_seconds", "", kBounds).observe(0.004);
  registry.histogram("scrape_commit_group_size", "", {1, 2, 4, 8, 16, 32, 64, 128}).observe(9);
  registry.gauge_callback("scrape_outbox_depth", "", [] { return 17.0; });
  registry.gauge_callback("scrape_outbox_oldest_seconds", "", [] { return 0.25; });
  registry.counter("scrape_outbox_sent_total", "").inc(999);
  registry.counter("scrape_outbox_failed_total", "").inc(1);

  benchmark::RegisterBenchmark("BM_Scrape", [&registry](benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
      const std::string text = registry.text();
      bytes = text.size();
      benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
  });
}

}  // namespace

int main(int argc, char** argv) {
  metrics::Registry recording;
  metrics::Registry scraped;
  register_recording(recording);
  register_scrape(scraped);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
