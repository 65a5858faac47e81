#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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
  // of their ids. Zero: at once, in the order received.
  std::chrono::milliseconds order_window{0};
};

// Hands each update to the first registration, in the order the routers were included, whose
// filter passes, through the middlewares in the order they were added (the first is outermost).
// Updates of different chats run concurrently, each chat's one at a time, in the order of their
// ids among those waiting. A pre-checkout query runs at once, beside its chat's updates and
// outside the middlewares: Telegram gives the bot 10 s to answer it.
// A failure that leaves a handler is logged and does not stop the dispatcher.
// All calls are made on the dispatcher's executor, which runs on one thread.
class Dispatcher {
 public:
  Dispatcher(executor ex, BotTransport& bot, dialogue::DialogueStorage& storage, Logger& log,
             DispatcherOptions options = {});

  void include_router(std::shared_ptr<const Router> router);
  // Adds a middleware inside those added before; add them before the first update.
  void outer_middleware(Middleware middleware);
  // Adds an observer of each update's arrival in its chat's queue.
  void on_arrival(Arrival arrival);

  // Queues the update behind the earlier ones of its chat (by id) and returns at once.
  void feed_update(Update update);
  // Handles one update to its end: the handler's failure is logged, never thrown.
  awaitable<void> process_update(Update update);
  // Completes when no update is queued or in progress, or after `limit`.
  awaitable<void> wait_idle(std::chrono::milliseconds limit);

  std::size_t pending() const { return pending_; }

 private:
  awaitable<void> drain_chat(std::int64_t chat_id);
  // The middlewares from the `index`-th on, then the handler.
  awaitable<void> handle_from(std::size_t index, const UpdateEvent& event);
  awaitable<void> handle(const UpdateEvent& event);
  // process_update of an update that waits for nothing before it.
  awaitable<void> process_at_once(Update update);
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
  Drain idle_;  // woken when the last queued update has been handled
};

}  // namespace host::bot
