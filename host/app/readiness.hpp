#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/account_store/account_store.hpp"
#include "host/async.hpp"
#include "host/drain.hpp"
#include "host/http/response.hpp"

namespace host {
class Logger;
}
namespace host::telegram {
class BotApi;
}
namespace host::dialogue {
class DialogueStorage;
}

namespace host::app {

struct ReadinessOptions {
  // getMe is asked this often while Telegram answers, and this often while it does not.
  std::chrono::milliseconds check_every{std::chrono::seconds(15)};
  std::chrono::milliseconds check_again_after_failure{std::chrono::seconds(2)};
  // A store that has not answered the probe read by then counts as unreachable, and the read is
  // cancelled: the next request asks again, so that a store that answers again is ready again at
  // the next request.
  std::chrono::milliseconds store_timeout{std::chrono::seconds(1)};
};

// What GET /readyz answers: 200 "ready" while the bot can do its work, else 503 with one line a
// reason: still starting, stopping, the account store, the dialogue store or Telegram cannot be
// reached, or no update is taken now. Telegram is known from every getUpdates the poller makes and
// from a getMe in the background; each store is read at each request, both at once. The reasons
// name servers and quote their errors, so where anyone may ask, the answer is only "ready" or "not
// ready", and each new reason is logged. Runs on one executor, the event loop's.
class Readiness {
 public:
  enum class Detail { reasons, ready_or_not };

  // `telegram`: none when the bot talks through a plugged-in chat.
  Readiness(executor ex, store::AccountStore& store, dialogue::DialogueStorage& dialogues,
            telegram::BotApi* telegram, Logger& log, ReadinessOptions options = {});
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Taking work, from start-up's end; stops the background getMe too.
  void start();
  void stop();
  // Completes once the background getMe has ended.
  awaitable<void> stopped();

  // What Telegram last did when asked: answered, or failed for this reason.
  void telegram_answered();
  void telegram_failed(std::string reason);

  // Asked at each request why the bot takes no update from Telegram now, if it takes none.
  void watch_updates(std::function<std::optional<std::string>()> held_back);

  // Whether Telegram answered when last asked; no value without Telegram.
  std::optional<bool> telegram_reachable() const;

  awaitable<http::Response> answer(Detail detail);

 private:
  awaitable<void> check_telegram();
  // Reads `read` with the time-out; why it cannot be read, if it cannot. A read still in flight
  // (`pending`) gets no second one.
  awaitable<std::optional<std::string>> probe(std::function<awaitable<void>()> read,
                                              std::shared_ptr<bool> pending);
  // Logs the reasons the bot cannot work, when they differ from those logged last.
  void log_problems(const std::string& problems);

  executor ex_;
  store::AccountStore& store_;
  dialogue::DialogueStorage& dialogues_;
  telegram::BotApi* telegram_;
  Logger& log_;
  ReadinessOptions options_;
  std::string logged_problems_;
  bool taking_work_ = false;
  bool stopping_ = false;
  std::optional<std::string> telegram_failure_;
  std::function<std::optional<std::string>()> updates_held_back_;
  // A store's read still in flight: a store that hangs gets no second one.
  std::shared_ptr<bool> store_probe_pending_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> dialogue_probe_pending_ = std::make_shared<bool>(false);
  boost::asio::cancellation_signal cancel_;
  bool checking_ = false;
  Drain checks_ended_;
};

}  // namespace host::app
