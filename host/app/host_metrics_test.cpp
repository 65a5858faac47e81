#include "host/app/host_metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/app/build_info.hpp"
#include "tests/support/prometheus_text.hpp"

namespace host::app {
namespace {

namespace prom = testing_support::prometheus;

prom::Exposition scrape(HostMetrics& metrics, const BotStatus& status) {
  return prom::parse(metrics.text(store::OutboxBacklog{}, status));
}

TEST(HostMetrics, ShowTheBuildTheRoleAndTelegramAsAScraperReadsThem) {
  HostMetrics metrics;
  const auto e = scrape(metrics, {.role = "poller", .telegram_reachable = true});

  const auto& build = e.family("topup_build_info");
  EXPECT_EQ(build.type, "gauge");
  ASSERT_EQ(build.samples.size(), 1u);
  EXPECT_EQ(build.samples[0].labels.at("version"), TOPUP_VERSION);
  EXPECT_EQ(build.samples[0].labels.at("version"), build_info().version);
  EXPECT_THAT(build.samples[0].labels.at("commit"), testing::MatchesRegex("[0-9a-f]{12}|unknown"));
  EXPECT_EQ(build.samples[0].value, 1);

  EXPECT_EQ(e.value("topup_role", {{"role", "poller"}}), 1);
  EXPECT_EQ(e.value("topup_role", {{"role", "standby"}}), 0);
  EXPECT_EQ(e.value("topup_role", {{"role", "webhook"}}), 0);
  EXPECT_EQ(e.value("topup_telegram_reachable"), 1);
  for (const auto* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_start_time_seconds"}) {
    EXPECT_EQ(e.family(name).samples.size(), 1u) << name;
  }

  const auto later = scrape(metrics, {.role = "standby", .telegram_reachable = false});
  EXPECT_EQ(later.value("topup_role", {{"role", "poller"}}), 0);
  EXPECT_EQ(later.value("topup_role", {{"role", "standby"}}), 1);
  EXPECT_EQ(later.value("topup_telegram_reachable"), 0);
}

TEST(HostMetrics, CountTelegramsFailuresByMethodAndKind) {
  HostMetrics metrics;
  metrics.telegram_failed("sendMessage", "429");
  metrics.telegram_failed("sendMessage", "429");
  metrics.telegram_failed("getUpdates", "5xx");
  metrics.telegram_failed("getUpdates", "unreachable");
  metrics.telegram_failed("sendMessage", "refused");
  const auto e = scrape(metrics, {.role = "webhook"});
  const auto& errors = e.family("topup_telegram_api_errors_total");
  EXPECT_EQ(errors.type, "counter");
  EXPECT_EQ(errors.samples.size(), 4u);
  EXPECT_EQ(
      e.value("topup_telegram_api_errors_total", {{"method", "sendMessage"}, {"kind", "429"}}), 2);
  EXPECT_EQ(e.value("topup_telegram_api_errors_total", {{"method", "getUpdates"}, {"kind", "5xx"}}),
            1);
  EXPECT_EQ(e.value("topup_telegram_api_errors_total",
                    {{"method", "getUpdates"}, {"kind", "unreachable"}}),
            1);
  EXPECT_EQ(e.value("topup_role", {{"role", "webhook"}}), 1);
  EXPECT_EQ(e.value("topup_telegram_reachable"), 0) << "no Telegram to reach";
}

}  // namespace
}  // namespace host::app
