#pragma once
#include <chrono>
#include <cstdint>

#include "host/coordination/coordination.hpp"

namespace host::coordination {

// The waiting for a turn that both stores share: an update's turn is a lease in the store, taken
// for the update and renewed while it waits, and it is the update's go once no earlier update of
// its chat holds a live lease. A store says how to take and how to look.
class LeasedTurns : public ChatTurns {
 public:
  explicit LeasedTurns(CoordinationOptions options) : options_(options) {}

  awaitable<bool> begin(std::int64_t chat_id, std::int64_t update_id) final;

 protected:
  enum class Taken {
    handled,  // the chat handled this update, or a later one, already
    taken,    // the lease is this host's now
    held,     // a live host holds it: the same update delivered twice at once
  };
  enum class Standing {
    first,    // no earlier update of the chat holds a live lease
    waiting,  // one does
    lost,     // this host's lease ended and another host took the update over
  };
  // Takes the update's lease.
  virtual awaitable<Taken> take(std::int64_t chat_id, std::int64_t update_id) = 0;
  // Renews the lease and says whether the update may go.
  virtual awaitable<Standing> look(std::int64_t chat_id, std::int64_t update_id) = 0;

  const CoordinationOptions options_;
};

}  // namespace host::coordination
