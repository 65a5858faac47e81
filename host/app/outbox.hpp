#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "host/account_store/account_store.hpp"
#include "host/async.hpp"
#include "host/bot_framework/transport.hpp"
#include "host/coordination/lease.hpp"
#include "host/drain.hpp"
#include "host/logger/logger.hpp"

namespace host::app {

struct OutboxOptions {
  // Telegram's limits: about 30 messages a second in all, and one a second in one chat. 0 sends
  // as fast as the transport takes them.
  double global_per_second = 30;
  double chat_per_second = 1;
  // Sends at once.
  std::size_t in_flight = 32;
  // After a failure that may pass (no answer, a server error), sending pauses, first for this
  // long, doubling after each failure up to `max_pause`; a success ends the pause.
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds max_pause{std::chrono::minutes(10)};
  // A message still failing this long after it was queued is failed for good.
  std::chrono::milliseconds give_up_after{std::chrono::hours(48)};
  // How long a claimed message stays this sender's in the store without a renewal: a sender that
  // dies lets its messages go after this. Renewed a third of it after each renewal; a message
  // whose renewal the store has not confirmed within it waits, unsent, for the next one.
  std::chrono::milliseconds hold{std::chrono::seconds(60)};
  // Messages kept in memory, claimed from the store at a time.
  std::size_t claim_batch = 256;
  // The store is asked for due messages at least this often, even when nobody wakes the sender.
  std::chrono::milliseconds look_every{std::chrono::seconds(1)};
  // Sent messages are marked in the store in batches: at most this long after their send.
  std::chrono::milliseconds mark_every{50};
  // Sent messages are kept this long, then pruned.
  std::chrono::milliseconds keep_sent{std::chrono::hours(24 * 7)};
  // Told of each message Telegram has taken, and of each one given up for good.
  std::function<void()> on_sent;
  std::function<void()> on_failed;
};

// The messages to users that the store's outbox holds (a credited payment's message, stored with
// its credit), sent in the order they were queued within each chat, within Telegram's limits, and
// marked sent once Telegram has taken them. A failure that may pass pauses sending and tries again
// for as long as `give_up_after`; a refusal for good (the user blocked the bot, the chat is gone)
// fails the message with one log line. What was not sent when the sender stops stays queued in the
// store and is sent after the next start; a message sent but not yet marked at a crash is sent
// again. A message is sent only while the store confirms that this sender holds it, timed on the
// store's clock (see coordination::Lease): one another sender took over is dropped here. Everything
// runs on `ex`, one thread.
class Outbox {
 public:
  Outbox(executor ex, store::AccountStore& store, bot::BotTransport& transport, Logger& log,
         OutboxOptions options = {});
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void start();
  // A message was queued: the sender looks now instead of at its next round. Any thread. Never
  // throws: it runs after a credit has committed, and the next round finds the message anyway.
  void wake() noexcept;
  // Stops taking messages, waits up to `limit` for the sends in flight, marks what was sent, and
  // returns how many messages stay queued for the next start. Call on `ex`'s thread or any other;
  // it completes on the caller's executor.
  awaitable<std::size_t> stop(std::chrono::milliseconds limit);

 private:
  using Clock = std::chrono::steady_clock;
  struct Chat {
    std::deque<store::OutboxMessage> queue;
    Clock::time_point next_send{};  // per-chat pacing
    bool sending = false;
  };

  awaitable<void> run();
  awaitable<void> claim_more();
  void start_due_sends();
  awaitable<void> deliver(store::OutboxMessage message);
  awaitable<void> flush_marks();
  // Renews the holds of what is queued and sent but not marked, and drops from the queues what
  // the store says is no longer this sender's.
  awaitable<void> renew_holds();
  // Whether the message may be sent now: its hold is confirmed and has not lapsed.
  bool held_here(std::int64_t id) const;
  // Pauses every send after a failure that may pass, for `asked` or the next doubling; a send that
  // began before the current pause met the same failure and changes nothing.
  void pause_after(const std::string& reason, std::optional<std::chrono::seconds> asked,
                   Clock::time_point send_started);
  Clock::time_point next_wake() const;
  std::size_t held() const;

  executor ex_;
  store::AccountStore& store_;
  bot::BotTransport& transport_;
  Logger& log_;
  OutboxOptions options_;
  boost::asio::steady_timer wake_;  // the loop sleeps on it; cancelled to wake it
  bool stopping_ = false;
  bool running_ = false;  // the loop
  Drain stopped_;         // woken when the loop and its sends have ended

  std::map<std::int64_t, Chat> chats_;
  // Each queued message's hold, as far as the store has confirmed it.
  std::map<std::int64_t, coordination::Lease> holds_;
  std::size_t sending_ = 0;
  std::vector<std::int64_t> sent_;  // sent and not yet marked
  Clock::time_point next_global_{};
  Clock::time_point pause_began_{};
  Clock::time_point paused_until_{};
  std::chrono::milliseconds pause_{0};
  Clock::time_point next_claim_{};
  Clock::time_point next_mark_{};
  Clock::time_point next_renewal_{};
  Clock::time_point next_prune_{};
};

}  // namespace host::app
