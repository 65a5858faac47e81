#include "host/reconnect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace host {
namespace {

using namespace std::chrono_literals;
using Clock = Reconnects::Clock;

// Each wait lies between half and all of its step; the steps double from the first delay up to
// the maximum, and start over only once a connection has stayed up for `stable_after`.
TEST(Reconnects, WaitsLongerAfterEachFailureUntilAConnectionStaysUp) {
  const ReconnectPolicy policy{.first_delay = 100ms, .max_delay = 500ms, .stable_after = 1s};
  // `up`: how long the connection stayed up before it was lost; none: a failed attempt.
  struct Step {
    std::optional<std::chrono::milliseconds> up;
    std::chrono::milliseconds step;  // 0: at once
  };
  const std::vector<Step> steps = {
      {std::nullopt, 100ms},
      {std::nullopt, 200ms},
      {std::nullopt, 400ms},
      {std::nullopt, 500ms},
      {std::nullopt, 500ms},
      {10ms, 500ms},  // dropped right after it opened: still failing
      {5s, 0ms},      // stayed up: at once, and the steps start over
      {std::nullopt, 100ms},
      {999ms, 200ms},
  };
  for (int round = 0; round < 50; ++round) {
    Reconnects reconnects(policy);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& s = steps[i];
      std::chrono::milliseconds wait;
      if (s.up) {
        const Clock::time_point opened{};
        reconnects.opened(opened);
        wait = reconnects.lost(opened + *s.up);
      } else {
        wait = reconnects.failed();
      }
      EXPECT_GE(wait, s.step / 2);
      EXPECT_LE(wait, s.step);
    }
  }
}

// Hosts that lost one server together come back to it spread out, not in step.
TEST(Reconnects, SpreadsTheWaitsOfClientsThatFailedTogether) {
  std::vector<std::chrono::milliseconds::rep> waits;
  for (int client = 0; client < 20; ++client) {
    Reconnects reconnects({.first_delay = 1000ms, .max_delay = 1000ms});
    waits.push_back(reconnects.failed().count());
  }
  const auto [least, most] = std::minmax_element(waits.begin(), waits.end());
  EXPECT_GE(*least, 500);
  EXPECT_LE(*most, 1000);
  EXPECT_GT(*most - *least, 50);
}

}  // namespace
}  // namespace host
