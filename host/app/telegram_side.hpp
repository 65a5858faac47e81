#pragma once
#include <memory>

#include "host/async.hpp"
#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"

namespace host::bot {
class Dispatcher;
}
namespace host::http {
class Server;
}
namespace host::telegram {
class BotApi;
class Poller;
}  // namespace host::telegram

namespace host::app {

// The bot's side of Telegram: the Bot API client that handlers answer through, and how updates
// come in, by long polling or posted by Telegram to the webhook route ([telegram] mode).
class TelegramSide {
 public:
  // Throws std::invalid_argument when the token is empty.
  TelegramSide(executor ex, const Settings& settings, Logger& log);
  ~TelegramSide();
  TelegramSide(const TelegramSide&) = delete;
  TelegramSide& operator=(const TelegramSide&) = delete;

  telegram::BotApi& api();
  // Webhook mode: serves the Telegram route, checked against its secret token. Call before the
  // server starts.
  void mount(http::Server& server, bot::Dispatcher& dispatcher);
  // Polling mode: starts the poller. Webhook mode: registers the webhook with Telegram.
  void start(bot::Dispatcher& dispatcher);
  // Ends polling; in webhook mode the route ends with the server.
  awaitable<void> stop();

 private:
  const Settings& settings_;
  Logger& log_;
  std::unique_ptr<telegram::BotApi> api_;
  std::unique_ptr<telegram::Poller> poller_;
};

}  // namespace host::app
