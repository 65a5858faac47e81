#pragma once
// What hosts that share one store agree on: whose turn it is in a chat, and which host polls.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "host/async.hpp"

namespace host {
class Logger;
}

namespace host::coordination {

// One chat's updates handled one at a time and in the order of their ids, across every host that
// shares the store; and each update handled once, whichever host it reaches and however often.
// An update is a repeat only when that update itself was handled (within the last day): an
// earlier update that arrives after a later one is handled, in its turn.
class ChatTurns {
 public:
  virtual ~ChatTurns() = default;
  // The update reached this host, where it may wait behind its chat's earlier updates: it is held
  // for this host from now on, so that another host's later update waits for it too. Returns at
  // once; a hold that fails is taken again by begin().
  virtual void arrived(std::int64_t chat_id, std::int64_t update_id) = 0;
  // Waits for the update's turn: until no earlier update of its chat is held by a live host. An
  // update goes no sooner than order_window_now() after it arrived, so that an earlier one another
  // host receives at the same moment is seen. False when the chat has handled this update already
  // (a repeated delivery): it is not to be handled again. True: the turn is this host's, and is
  // renewed until end(); should it be lost meanwhile, a warning says so. A begin that throws may
  // have taken the turn all the same: end() it when done, as after a true.
  virtual awaitable<bool> begin(std::int64_t chat_id, std::int64_t update_id) = 0;
  // The update is done, handled or failed: it is recorded as handled, and the chat's next one may
  // go. A turn another host has taken over stays that host's.
  virtual awaitable<void> end(std::int64_t chat_id, std::int64_t update_id) = 0;
  // How long an update that arrives now waits for an earlier one another host may be receiving at
  // the same moment: the order window while another host may be live, none while this host is the
  // only one.
  virtual std::chrono::milliseconds order_window_now() const = 0;
};

// Which one host polls Telegram, which answers a second poller with 409.
class Leadership {
 public:
  virtual ~Leadership() = default;
  // Takes the lead when no live host holds it; true while this host holds it.
  virtual awaitable<bool> try_lead() = 0;
  // Completes once the lead is lost (the store cannot be reached, or this host was too slow to
  // keep it) or let go; at once when it is not held. Only one caller waits at a time.
  virtual awaitable<void> lost() = 0;
  // Lets the lead go, for another host to take at once; a waiting lost() completes.
  virtual awaitable<void> release() = 0;
};

struct CoordinationOptions {
  // How long an update waits after it arrived for an earlier update of its chat that another
  // host may be receiving at the same moment.
  std::chrono::milliseconds order_window{50};
  // How long a host's announcement in the store outlives a host that stopped renewing it. A host
  // that starts beside a lone one waits the order window at once; the lone one waits it too within
  // half of this.
  std::chrono::milliseconds presence_lease{std::chrono::seconds(3)};
  // How long the turn of a host that died while it held it blocks its chat. A live host renews
  // its turn a third of this after each renewal, also while the update's handler runs.
  std::chrono::milliseconds turn_lease{std::chrono::seconds(60)};
  // How long a lead held in Redis outlives a host that stopped renewing it.
  std::chrono::milliseconds lead_lease{std::chrono::seconds(5)};
  // How long a handled update is remembered, so that its repeated delivery is not handled again:
  // Telegram gives an update again for up to a day.
  std::chrono::milliseconds remember_handled{std::chrono::hours(24)};
  // While a turn is waited for, the store is asked again this often, doubling up to the maximum.
  std::chrono::milliseconds first_poll{5};
  std::chrono::milliseconds max_poll{100};
};

struct Coordination {
  std::unique_ptr<ChatTurns> turns;
  std::unique_ptr<Leadership> leadership;
};

// The coordination of the hosts that share the dialogue storage `setting` names, kept in it: on
// PostgreSQL ("postgresql://...") or Redis ("redis://..."). Empty for a file or memory, which one
// host alone uses. Runs on `ex`, whose io_context one thread runs; throws std::runtime_error
// saying why when the server cannot be reached.
awaitable<Coordination> open_coordination(executor ex, std::string setting, Logger& log,
                                          CoordinationOptions options = {});

}  // namespace host::coordination
