#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "host/coordination/coordination.hpp"
#include "host/coordination/lease.hpp"
#include "host/coordination/presence.hpp"

namespace host::coordination {

// How a store keeps the turns: one record an update, which is either taken (leased to a host,
// until its lease ends on the store's clock) or handled (kept for remember_handled). A record
// leaves the taken state only for handled, and is never removed before it has been handled and
// remembered, or abandoned for as long: so a take, which decides in one atomic step of the store,
// cannot miss a concurrent end.
class TurnStore {
 public:
  enum class Taken {
    handled,  // the chat handled this update already
    taken,    // the lease is this host's now (taken afresh, over a lapsed one, or its own again)
    first,    // taken, and no earlier update of the chat holds a live lease
    held,     // a live host holds it: the same update delivered twice at once
  };
  enum class Standing {
    first,    // this host holds the update, and no earlier update of the chat holds a live lease
    waiting,  // this host holds the update, and an earlier one holds a live lease
    lost,     // another host took the update over, or it was handled
  };
  virtual ~TurnStore() = default;
  // Takes the update's lease, or takes this host's own again, and says whether the update may go
  // as look() would.
  virtual awaitable<Taken> take(std::int64_t chat_id, std::int64_t update_id) = 0;
  // Renews this host's lease and says whether the update may go.
  virtual awaitable<Standing> look(std::int64_t chat_id, std::int64_t update_id) = 0;
  // Records the update as handled, unless another host holds it.
  virtual awaitable<void> end(std::int64_t chat_id, std::int64_t update_id) = 0;
};

// The turns of a store: an update's lease is taken when it arrives, renewed while it waits for
// the earlier updates of its chat, and kept renewed while it is handled. It waits the order window
// only while `presence` says that another host may be live.
class LeasedTurns final : public ChatTurns {
 public:
  LeasedTurns(executor ex, std::shared_ptr<TurnStore> store, std::unique_ptr<Presence> presence,
              CoordinationOptions options, Logger& log);
  ~LeasedTurns() override;

  void arrived(std::int64_t chat_id, std::int64_t update_id) override;
  awaitable<bool> begin(std::int64_t chat_id, std::int64_t update_id) override;
  awaitable<void> end(std::int64_t chat_id, std::int64_t update_id) override;
  std::chrono::milliseconds order_window_now() const override;

 private:
  using Key = std::pair<std::int64_t, std::int64_t>;  // chat, update
  // An update this host has received and not yet ended.
  struct Held {
    Lease::Clock::time_point arrived;
    bool begun = false;
    std::shared_ptr<LeaseKeeper> keeper;  // renews the lease: while it waits, then while handled
  };

  using HeldUpdates = std::map<Key, Held>;

  // Takes the lease of an update that arrived, and renews it until begin() goes on with it. Holds
  // no pointer to this object, which may be gone before the store answers.
  static awaitable<void> hold(executor ex, std::shared_ptr<TurnStore> store,
                              std::weak_ptr<HeldUpdates> updates, Key key,
                              std::chrono::milliseconds lease_length);
  // Whether begin() went on with the update, or it ended, or the turns are gone.
  static bool begun(const std::weak_ptr<HeldUpdates>& updates, Key key);
  // Renews the turn until end(), and says so when it is lost.
  void keep(Held& held, Key key, Lease lease);

  executor ex_;
  std::shared_ptr<TurnStore> store_;
  std::unique_ptr<Presence> presence_;
  const CoordinationOptions options_;
  Logger& log_;
  std::shared_ptr<HeldUpdates> held_ = std::make_shared<HeldUpdates>();
};

}  // namespace host::coordination
