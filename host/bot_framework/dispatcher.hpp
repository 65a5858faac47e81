#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "host/async.hpp"
#include "host/bot_framework/router.hpp"
#include "host/bot_framework/transport.hpp"
#include "host/bot_framework/types.hpp"
#include "host/coordination/coordination.hpp"
#include "host/dialogue_storage/storage.hpp"
#include "host/drain.hpp"

namespace host {
class Logger;
}

namespace host::bot {

struct DispatcherOptions {
  // Stop the button's progress indicator after its handler ran (the modules never do).
  bool acknowledge_callback_queries = true;
  // Told of each update handled to its end: whether its handler failed, and how long it took.
  std::function<void(bool failed, std::chrono::steady_clock::duration took)> on_handled;
  // With hosts that share the store: each chat's updates take their turns across all of them,
  // and an update handled before is not handled again.
  coordination::ChatTurns* turns = nullptr;
};

// Hands each update to the first registration, in the order the routers were included, whose
// filter passes. Updates of different chats run concurrently, each chat's one at a time in the
// order received (and across hosts, with `turns`); a pre-checkout query runs at once. A failure
// that leaves a handler is logged and does not stop the dispatcher. All calls are made on the
// dispatcher's executor, which runs on one thread.
class Dispatcher {
 public:
  Dispatcher(executor ex, BotTransport& bot, dialogue::DialogueStorage& storage, Logger& log,
             DispatcherOptions options = {});

  void include_router(std::shared_ptr<const Router> router);

  // Queues the update behind the earlier ones of its chat and returns at once.
  void feed_update(Update update);
  // Handles one update to its end: the handler's failure is logged, never thrown.
  awaitable<void> process_update(Update update);
  // Completes when no update is queued or in progress, or after `limit`.
  awaitable<void> wait_idle(std::chrono::milliseconds limit);

  std::size_t pending() const { return pending_; }

 private:
  awaitable<void> drain_chat(std::int64_t chat_id);
  // process_update of an update that waits for nothing before it.
  awaitable<void> process_at_once(Update update);
  // process_update within the update's turn in its chat, when hosts take turns.
  awaitable<void> process_in_turn(std::int64_t chat_id, Update update);
  awaitable<void> handle(const Update& update);
  // Calls the handler of the first registration, in router order, whose filter passes. Taken
  // by value: the coroutine may run after the caller's temporaries are gone.
  template <class Registrations, class Call>
  awaitable<void> run_first(Registrations Router::*registrations, std::optional<std::string> data,
                            std::optional<std::string> text, std::optional<std::string> current,
                            Call call, std::optional<std::string> payload = std::nullopt);
  // Runs `handling`, then acknowledges the callback query whatever its outcome, the way a
  // `finally` would; the handling's failure is thrown after the acknowledgement.
  awaitable<void> acknowledging(std::string callback_query_id, awaitable<void> handling);

  executor ex_;
  BotTransport& bot_;
  dialogue::DialogueStorage& storage_;
  Logger& log_;
  DispatcherOptions options_;
  std::vector<std::shared_ptr<const Router>> routers_;
  std::unordered_map<std::int64_t, std::deque<Update>> chat_queues_;
  std::size_t pending_ = 0;
  Drain idle_;  // woken when the last queued update has been handled
};

}  // namespace host::bot
