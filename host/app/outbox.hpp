#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "host/async.hpp"
#include "host/bot_framework/transport.hpp"
#include "host/drain.hpp"
#include "host/logger/logger.hpp"

namespace host::app {

struct OutboxOptions {
  // Messages waiting or being sent; one more is refused.
  std::size_t capacity = 100'000;
  // Messages being sent at once.
  std::size_t concurrency = 64;
  // Tries per message, the first included; the wait before a retry doubles each time.
  int attempts = 5;
  std::chrono::milliseconds first_retry_wait{1000};
};

// Messages to users that the caller does not wait for: a posted message is sent in the background
// on the outbox's executor, several at once, and tried again after a failure that may pass (no
// answer, a server error, flood control). One that Telegram refuses for good (the user blocked
// the bot, say) or that fails every try is logged and dropped.
class Outbox {
 public:
  // `transport` is used on `ex` only, so the sends may run on a thread of their own.
  Outbox(executor ex, bot::BotTransport& transport, Logger& log, OutboxOptions options = {});
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Callable from any thread. Throws std::runtime_error when the outbox is full or closed.
  void post(std::int64_t chat_id, std::string text);
  // Messages posted and not yet sent or given up.
  std::size_t pending() const { return pending_.load(); }
  // Refuses new messages, then waits on the caller's executor until every message is sent or
  // given up, or `limit` has passed; returns how many are left, which the log names too.
  awaitable<std::size_t> close(std::chrono::milliseconds limit);

 private:
  struct Message {
    std::int64_t chat_id;
    std::string text;
  };
  void start_sends();
  awaitable<void> deliver(Message message);

  executor ex_;
  bot::BotTransport& transport_;
  Logger& log_;
  OutboxOptions options_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> closed_{false};
  Drain drained_;  // woken, from the sending executor, when the last message is done
  // Touched on ex_ only.
  std::deque<Message> waiting_;
  std::size_t sending_ = 0;
};

}  // namespace host::app
