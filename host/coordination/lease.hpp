#pragma once
// A lease that the shared store times, and the holder's own view of it.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "host/async.hpp"

namespace host::coordination {

// The store starts a lease when it takes or renews it and ends it `length` later, on its own
// clock (PostgreSQL's now(), a Redis key's expiry): the store alone decides between holders. The
// holder reads no wall clock. Its view of the end counts from the moment it sent the request the
// store confirmed, which is no later than the moment the store started the lease, so the holder's
// view ends first, whatever the clocks of the two machines say.
class Lease {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Lease(std::chrono::milliseconds length) : length_(length) {}

  std::chrono::milliseconds length() const { return length_; }
  // The store confirmed the take or renewal sent at `sent`.
  void confirmed(Clock::time_point sent) { ends_ = std::max(ends_, sent + length_); }
  // The store says another holder has it, or it was let go.
  void end() { ends_ = {}; }
  bool live(Clock::time_point now = Clock::now()) const { return now < ends_; }
  Clock::time_point ends() const { return ends_; }
  // When to renew: a third of the length after the last confirmed request, which leaves time for
  // two more tries before the lease ends.
  Clock::time_point renew_at() const { return ends_ - length_ + length_ / 3; }
  // How long to wait before trying again after a renewal that had no answer.
  std::chrono::milliseconds retry_after() const { return length_ / 10; }

 private:
  std::chrono::milliseconds length_;
  Clock::time_point ends_{};
};

// How a kept lease ended.
enum class LeaseEnd {
  released,  // its holder let it go
  lost,      // the store says another holder has it
  lapsed,    // it ended before a renewal was confirmed: another holder may have it now
};

// Renews a lease in the background through `renew` (true: the store renewed it; false: another
// holder has it; a throw: no answer) when Lease::renew_at says, and soon again after a renewal
// without an answer, until it is released, lost, or lapses: its end passes without a confirmed
// renewal, also while a renewal is still waiting for its answer. Runs on `ex`, one thread.
class LeaseKeeper {
 public:
  using Renew = std::function<awaitable<bool>()>;

  // `lease` was confirmed just now, by its take.
  LeaseKeeper(executor ex, Lease lease, Renew renew);
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Completes when the lease is released, lost or lapses. One caller at a time.
  awaitable<LeaseEnd> kept();
  // Stops renewing; a waiting kept() completes with `released`.
  void release();
  const Lease& lease() const;

 private:
  struct State;
  // One renewal, apart from kept(): its answer may come after the lease has lapsed.
  static awaitable<void> renew_once(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace host::coordination
