#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/async.hpp"
#include "host/bot_framework/middleware.hpp"
#include "host/bot_framework/router.hpp"
#include "host/bot_framework/transport.hpp"
#include "host/bot_framework/types.hpp"
#include "host/dialogue_storage/storage.hpp"
#include "host/drain.hpp"

namespace host {
class Logger;
}

namespace host::bot {

struct DispatcherOptions {
  // How long an update waits after it arrived for an earlier one of its chat that may arrive just
  // after it (webhook deliveries travel in parallel): the chat's waiting updates go in the order
  // of their ids. Asked again each time the chat's first waiting update may go, since it changes
  // as other hosts come and go. None, or zero: at once, in the order received.
  std::function<std::chrono::milliseconds()> order_window;
  // Updates queued or in progress, in all and behind one chat's update in progress: beyond them
  // an update is refused, so that Telegram keeps it and sends it again, and memory stays bounded.
  std::size_t max_pending = 10000;
  std::size_t max_waiting_per_chat = 100;
  // While the dialogue store fails, a state is read this often to learn that it answers again.
  std::chrono::milliseconds store_probe_every{500};
};

// Hands each update to the first registration, in the order the routers were included, whose
// filter passes, through the middlewares in the order they were added (the first is outermost).
// Updates of different chats run concurrently, each chat's one at a time, in the order of their
// ids among those waiting. A pre-checkout query runs at once, beside its chat's updates and
// outside the middlewares: Telegram gives the bot 10 s to answer it.
// A failure that leaves a handler is logged and does not stop the dispatcher.
// When a dialogue's state cannot be read, the dispatcher takes the dialogue store for failing:
// the updates queued meanwhile fail at once without their state (the callback answer middleware
// still acknowledges a press), new ones are refused, and the store is read again every
// `store_probe_every` until it answers.
// All calls are made on the dispatcher's executor, which runs on one thread.
class Dispatcher {
 public:
  Dispatcher(executor ex, BotTransport& bot, dialogue::DialogueStorage& storage, Logger& log,
             DispatcherOptions options = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void include_router(std::shared_ptr<const Router> router);
  // Adds a middleware inside those added before; add them before the first update.
  void outer_middleware(Middleware middleware);
  // Adds an observer of each update's arrival in its chat's queue.
  void on_arrival(Arrival arrival);

  // Queues the update behind the earlier ones of its chat (by id) and returns true at once; false,
  // queuing nothing, while holding_back() says why or when its chat has its limit waiting.
  [[nodiscard]] bool feed_update(Update update);
  // Why no update is taken now: the dialogue store fails, or `max_pending` are queued.
  std::optional<std::string> holding_back() const;
  // Whether the update of this id is queued or in progress, and the lowest such id.
  bool holds(std::int64_t update_id) const { return unfinished_.contains(update_id); }
  std::optional<std::int64_t> lowest_unfinished() const;
  // Handles one update to its end: the handler's failure is logged, never thrown.
  awaitable<void> process_update(Update update);
  // Completes when no update is queued or in progress, or after `limit`.
  awaitable<void> wait_idle(std::chrono::milliseconds limit);
  // Completes once an update has finished since the call, or after `limit`; one caller at a time.
  awaitable<void> wait_finished(std::chrono::milliseconds limit);

  std::size_t pending() const { return pending_; }

 private:
  awaitable<void> drain_chat(std::int64_t chat_id);
  std::chrono::milliseconds order_window() const;
  // The middlewares from the `index`-th on, then the handler.
  awaitable<void> handle_from(std::size_t index, const UpdateEvent& event);
  awaitable<void> handle(const UpdateEvent& event);
  // process_update of an update that waits for nothing before it.
  awaitable<void> process_at_once(Update update);
  // Counts the update as finished, waking wait_idle() after the last one.
  void finished(std::int64_t update_id);
  // The dialogue's state, or a failure that marks the store failing (at once while it is).
  awaitable<std::optional<std::string>> read_state(FSMContext& state);
  // Reads a state every `store_probe_every` until the store answers, then takes updates again.
  awaitable<void> probe_store(std::shared_ptr<bool> alive);
  // A pre-checkout query's handler.
  awaitable<void> answer_pre_checkout(const Update& update);
  // Calls the handler of the first registration, in router order, whose filter passes. Taken
  // by value: the coroutine may run after the caller's temporaries are gone.
  template <class Registrations, class Call>
  awaitable<void> run_first(Registrations Router::*registrations, std::optional<std::string> data,
                            std::optional<std::string> text, std::optional<std::string> current,
                            Call call, std::optional<std::string> payload = std::nullopt);

  executor ex_;
  BotTransport& bot_;
  dialogue::DialogueStorage& storage_;
  Logger& log_;
  DispatcherOptions options_;
  std::vector<std::shared_ptr<const Router>> routers_;
  std::vector<Middleware> middlewares_;
  std::vector<Arrival> arrivals_;
  struct Waiting {
    Update update;
    std::chrono::steady_clock::time_point arrived;
  };
  std::unordered_map<std::int64_t, std::deque<Waiting>> chat_queues_;
  std::size_t pending_ = 0;
  std::multiset<std::int64_t> unfinished_;    // the ids of the updates queued or in progress
  std::optional<std::string> store_failure_;  // why the dialogue store failed, while it fails
  // False once the dispatcher is gone: a probe still waiting then ends without touching it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Drain idle_;  // woken when the last queued update has been handled
  std::uint64_t finished_count_ = 0;
  Drain finishing_;  // woken when any update has been handled
};

}  // namespace host::bot
