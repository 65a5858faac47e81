#include "host/app/telegram_side.hpp"

#include "host/bot_framework/dispatcher.hpp"
#include "host/errors.hpp"
#include "host/http/server.hpp"
#include "host/telegram/bot_api.hpp"
#include "host/telegram/poller.hpp"
#include "host/telegram/webhook.hpp"

namespace host::app {
namespace {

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

awaitable<std::optional<telegram::BotIdentity>> TelegramSide::introduce() {
  std::exception_ptr error;
  try {
    co_return co_await api_->get_me();
  } catch (const telegram::ApiError& e) {
    // 401 for a revoked or mistyped token, 404 for one Telegram cannot even read.
    if (e.error_code() == 401 || e.error_code() == 404) {
      throw std::runtime_error("Telegram refuses the bot token (" + std::to_string(e.error_code()) +
                               " " + e.description() +
                               "): set [telegram] token to the token @BotFather gave the bot");
    }
    error = std::current_exception();
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  log_.warning("Telegram cannot be reached to check the bot token (" + message_of(error) +
               "); starting anyway: /readyz answers 503 until Telegram answers");
  co_return std::nullopt;
}

awaitable<void> TelegramSide::start(bot::Dispatcher& dispatcher, PollResult polled) {
  if (settings_.telegram.mode == "webhook") {
    try {
      co_await api_->set_webhook(settings_.telegram.webhook_url, settings_.telegram.webhook_secret);
    } catch (const telegram::ApiError& e) {
      throw std::runtime_error("Telegram refuses the webhook " + settings_.telegram.webhook_url +
                               " (" + std::to_string(e.error_code()) + " " + e.description() +
                               "): check [telegram] webhook_url");
    } catch (const std::exception& e) {
      throw std::runtime_error("Telegram setWebhook failed, so no update would come: " +
                               std::string(e.what()));
    }
    co_return;
  }
  poller_ = std::make_unique<telegram::Poller>(
      *api_, dispatcher, log_,
      telegram::PollerOptions{.poll_timeout = settings_.telegram.poll_timeout,
                              .on_result = std::move(polled)});
  poller_->start();
}

awaitable<void> TelegramSide::stop() {
  if (poller_) {
    poller_->stop();
    co_await poller_->stopped();
  }
}

}  // namespace host::app
