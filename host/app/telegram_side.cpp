#include "host/app/telegram_side.hpp"

#include <boost/asio/co_spawn.hpp>

#include "host/bot_framework/dispatcher.hpp"
#include "host/errors.hpp"
#include "host/http/server.hpp"
#include "host/telegram/bot_api.hpp"
#include "host/telegram/poller.hpp"
#include "host/telegram/webhook.hpp"

namespace host::app {
namespace {

namespace asio = boost::asio;

constexpr auto kRequestTimeout = std::chrono::seconds(10);

}  // namespace

TelegramSide::TelegramSide(executor ex, const Settings& settings, Logger& log)
    : settings_(settings),
      log_(log),
      api_(std::make_unique<telegram::BotApi>(std::move(ex), settings.telegram.api_url,
                                              settings.telegram.token, log, kRequestTimeout)) {}

TelegramSide::~TelegramSide() = default;

telegram::BotApi& TelegramSide::api() {
  return *api_;
}

void TelegramSide::mount(http::Server& server, bot::Dispatcher& dispatcher) {
  if (settings_.telegram.mode == "webhook") {
    server.route("POST", settings_.routes.telegram,
                 telegram::make_webhook_handler(api_->get_executor(), dispatcher,
                                                settings_.telegram.webhook_secret, log_));
  }
}

void TelegramSide::start(bot::Dispatcher& dispatcher) {
  if (settings_.telegram.mode == "webhook") {
    asio::co_spawn(
        api_->get_executor(),
        api_->set_webhook(settings_.telegram.webhook_url, settings_.telegram.webhook_secret),
        [&log = log_](std::exception_ptr error) {
          if (error) {
            log.error("Telegram setWebhook failed: " + message_of(error));
          }
        });
    return;
  }
  poller_ = std::make_unique<telegram::Poller>(
      *api_, dispatcher, log_,
      telegram::PollerOptions{.poll_timeout = settings_.telegram.poll_timeout});
  poller_->start();
}

awaitable<void> TelegramSide::stop() {
  if (poller_) {
    poller_->stop();
    co_await poller_->stopped();
  }
}

}  // namespace host::app
