#pragma once
// The hosts that share a store, each announced in it on a lease the store times: whether this
// host is the only live one, so that it need not wait for updates another host may be receiving.
#include <chrono>
#include <cstdint>
#include <memory>

#include "host/async.hpp"
#include "host/coordination/lease.hpp"

namespace host::coordination {

// How a store keeps the hosts' announcements: one entry a host, which ends a lease after its last
// renewal, on the store's clock.
class PresenceStore {
 public:
  virtual ~PresenceStore() = default;
  // Announces this host for `lease`, or renews its announcement; returns how many hosts are live,
  // this one included.
  virtual awaitable<std::int64_t> announce(std::chrono::milliseconds lease) = 0;
};

// This host's announcement, renewed in the background a third of the lease after each renewal
// the store confirmed, each renewal reading how many hosts are live.
//
// A host that starts beside a live one sees it at its announcement, which comes before it serves;
// the host that was there learns of the newcomer at its next renewal. So a host counts itself
// alone only for half a lease after sending a renewal that found it alone, and not at all during
// its first lease: two hosts that start at the same moment may each have announced before the
// other.
class Presence {
 public:
  // Announces this host (throws when the store cannot be reached) and keeps renewing it until the
  // Presence is gone. Runs on `ex`, one thread.
  static awaitable<std::unique_ptr<Presence>> announce(executor ex,
                                                       std::shared_ptr<PresenceStore> store,
                                                       std::chrono::milliseconds lease);
  ~Presence();
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  // True while no other host can be live.
  bool alone(Lease::Clock::time_point now = Lease::Clock::now()) const;

 private:
  struct State;
  explicit Presence(std::shared_ptr<State> state);
  // One renewal, and what it found.
  static awaitable<void> renew(std::shared_ptr<State> state);
  static awaitable<void> keep_renewing(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace host::coordination
