#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/async.hpp"

namespace host {
class Logger;
}

namespace host::bot {
class Dispatcher;
struct Update;
}  // namespace host::bot

namespace host::telegram {

class BotApi;

struct PollerOptions {
  std::chrono::seconds poll_timeout{25};  // how long Telegram holds an empty getUpdates
  // An empty answer that came sooner than this is followed by a pause up to it: an emulator that
  // answers at once must not be asked in a tight loop.
  std::chrono::milliseconds idle_backoff{500};
  // After a failure the poller waits, doubling the wait from min to max; a success resets it.
  std::chrono::milliseconds error_backoff_min{1'000};
  std::chrono::milliseconds error_backoff_max{30'000};
  // Told after each getUpdates: no value when Telegram answered, else why the call failed.
  std::function<void(const std::optional<std::string>& failure)> on_result;
};

// Long polling: deletes the bot's webhook first (Telegram refuses getUpdates while one is set),
// then asks getUpdates for messages and button presses and feeds them, in order, to the
// dispatcher. The offset it sends confirms only the updates the dispatcher has finished, so that
// Telegram keeps the rest, and it feeds no update twice. While the dispatcher holds back (its
// store fails, or it has its most), it asks for no update; an update it refuses is asked for
// again. Failures are logged and retried with back-off; the loop runs until stop(). Runs on the
// BotApi's executor.
class Poller {
 public:
  Poller(BotApi& api, bot::Dispatcher& dispatcher, Logger& log, PollerOptions options = {});
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts the loop; throws std::logic_error when it has been started before.
  void start();
  // Ends the loop promptly, also in the middle of a request or a pause. Any thread may call it,
  // any number of times. Wait for stopped() before destroying the poller.
  void stop();
  // Completes once the loop has ended (at once when it is not running).
  awaitable<void> stopped();
  // After stopped(): waits up to `limit` for the dispatcher to finish what was fed, then confirms
  // the finished updates to Telegram, so that a poller started later is not given them again.
  // A failure is logged.
  awaitable<void> confirm_finished(std::chrono::milliseconds limit);

  // Both read on the executor's thread.
  bool running() const { return running_; }
  // The id after the last update fed; the next getUpdates sends it, or the lowest id the
  // dispatcher has not finished when that is lower.
  std::int64_t offset() const { return offset_; }

 private:
  awaitable<void> loop();
  awaitable<void> pause(std::chrono::steady_clock::duration length);
  // What the next getUpdates confirms: nothing the dispatcher has not finished.
  std::int64_t offset_to_send() const;
  // Feeds the batch asked for from `asked`; whether it fed any update.
  bool feed(std::vector<bot::Update>& updates, std::int64_t asked);
  // Whether the dispatcher holds back, logged when that changes.
  bool holding_back();

  BotApi& api_;
  bot::Dispatcher& dispatcher_;
  Logger& log_;
  PollerOptions options_;
  executor ex_;
  boost::asio::cancellation_signal cancel_;
  boost::asio::steady_timer done_;  // stopped() waits on it; cancelled when the loop ends
  bool started_ = false;
  bool running_ = false;
  bool stopping_ = false;
  bool cancellable_ = false;  // the loop has begun: a cancellation reaches what it awaits
  std::int64_t offset_ = 0;
  bool webhook_deleted_ = false;
  bool held_back_ = false;
};

}  // namespace host::telegram
