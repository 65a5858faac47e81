#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "host/async.hpp"
#include "host/config/settings.hpp"
#include "host/coordination/coordination.hpp"
#include "host/drain.hpp"
#include "host/logger/logger.hpp"

namespace host::bot {
class Dispatcher;
}
namespace host::http {
class Server;
class TlsContext;
}  // namespace host::http
namespace host::telegram {
class BotApi;
class Poller;
struct BotIdentity;
}  // namespace host::telegram

namespace host::app {

// The bot's side of Telegram: the Bot API client that handlers answer through, and how updates
// come in, by long polling or posted by Telegram to the webhook route ([telegram] mode).
class TelegramSide {
 public:
  // Throws std::invalid_argument when the token is empty. `failed` is told of every Bot API call
  // that fails. `tls` is the process's shared TLS context.
  TelegramSide(executor ex, const Settings& settings, Logger& log,
               std::function<void(std::string_view method, std::string_view kind)> failed,
               std::shared_ptr<http::TlsContext> tls);
  ~TelegramSide();
  TelegramSide(const TelegramSide&) = delete;
  TelegramSide& operator=(const TelegramSide&) = delete;

  telegram::BotApi& api();
  // Asks Telegram who the bot is. Throws std::runtime_error, in one line that says what to fix,
  // when Telegram refuses the token; when Telegram cannot be reached, logs a warning and gives no
  // value, so that the bot starts and keeps asking.
  awaitable<std::optional<telegram::BotIdentity>> introduce();
  // Webhook mode: serves the Telegram route, checked against its secret token. Call before the
  // server starts.
  void mount(http::Server& server, bot::Dispatcher& dispatcher);
  // Polling mode: starts the poller, which tells `polled` how each getUpdates went; with
  // `leadership` (hosts that share the store), only while this host holds the lead, and this host
  // stands by, asking every second, while another does. Webhook mode: registers the webhook with
  // Telegram; throws with Telegram's words when that fails, since a bot whose webhook is not set
  // gets no updates.
  using PollResult = std::function<void(const std::optional<std::string>& failure)>;
  awaitable<void> start(bot::Dispatcher& dispatcher, PollResult polled,
                        coordination::Leadership* leadership);
  // Ends polling and lets the lead go; in webhook mode the route ends with the server.
  awaitable<void> stop();

  // What this host does with Telegram's updates: "webhook", "poller", "standby" (another host
  // polls), or "starting".
  std::string_view role() const { return role_; }

 private:
  // Holds the lead while it can and polls while it holds it; stands by otherwise.
  awaitable<void> lead();
  awaitable<void> release_lead();
  void start_poller();
  awaitable<void> stop_poller();

  const Settings& settings_;
  Logger& log_;
  std::unique_ptr<telegram::BotApi> api_;
  std::unique_ptr<telegram::Poller> poller_;
  bot::Dispatcher* dispatcher_ = nullptr;
  PollResult polled_;
  coordination::Leadership* leadership_ = nullptr;
  std::string_view role_ = "starting";
  bool stopping_ = false;
  bool leading_loop_ = false;  // lead() runs
  boost::asio::steady_timer standby_;
  Drain lead_ended_;
};

}  // namespace host::app
