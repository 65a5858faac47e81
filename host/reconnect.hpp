#pragma once
// When a client tries its server again: one policy for the PostgreSQL and the Redis clients.
#include <algorithm>
#include <chrono>
#include <random>

namespace host {

struct ReconnectPolicy {
  // The wait after a first failure; it doubles after each further one, up to `max_delay`.
  std::chrono::milliseconds first_delay{100};
  // At most a second: a server that is back is found within about that.
  std::chrono::milliseconds max_delay{1000};
  // A connection that ends sooner than this after it opened counts as a failure: a server that
  // accepts and then drops every connection is not asked again in a tight loop.
  std::chrono::milliseconds stable_after{1000};
};

// The waits of one connection's attempts. Each is drawn between half and all of its step, so
// that hosts which lost one server together do not come back to it in step, and none is near 0.
class Reconnects {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Reconnects(ReconnectPolicy policy = {})
      : policy_(policy), random_(std::random_device{}()) {}

  // After an attempt that failed: how long to wait before the next one.
  std::chrono::milliseconds failed() {
    step_ = step_.count() == 0 ? policy_.first_delay : std::min(step_ * 2, policy_.max_delay);
    step_ = std::max(step_, std::chrono::milliseconds(1));
    std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(step_.count() / 2,
                                                                       step_.count());
    return std::chrono::milliseconds(draw(random_));
  }

  // A connection opened at `now`.
  void opened(Clock::time_point now = Clock::now()) { opened_at_ = now; }

  // The connection that opened last ended at `now`: 0 (try again at once) when it had stayed up
  // for `stable_after`, else the wait after a failure.
  std::chrono::milliseconds lost(Clock::time_point now = Clock::now()) {
    if (now - opened_at_ >= policy_.stable_after) {
      step_ = std::chrono::milliseconds(0);
      return step_;
    }
    return failed();
  }

 private:
  ReconnectPolicy policy_;
  std::chrono::milliseconds step_{0};
  Clock::time_point opened_at_{};
  std::minstd_rand random_;
};

}  // namespace host
