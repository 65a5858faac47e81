#include "host/app/telegram_side.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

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

TelegramSide::TelegramSide(
    executor ex, const Settings& settings, Logger& log,
    std::function<void(std::string_view method, std::string_view kind)> failed,
    std::shared_ptr<http::TlsContext> tls)
    : settings_(settings),
      log_(log),
      api_(std::make_unique<telegram::BotApi>(ex, settings.telegram.api_url,
                                              settings.telegram.token, log, kRequestTimeout,
                                              telegram::BotApi::kFloodRetries, std::move(tls))),
      standby_(std::move(ex)) {
  api_->observe_failures(std::move(failed));
}

// Defined here, where BotApi and Poller are complete types; the header only declares them, and
// unique_ptr needs the full type to delete them.
TelegramSide::~TelegramSide() = default;

telegram::BotApi& TelegramSide::api() {
  return *api_;
}

void TelegramSide::mount(http::Server& server, bot::Dispatcher& dispatcher) {
  // A mode other than "webhook" counts as polling and adds no route here; start() makes the same
  // test.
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
    // Other API errors, a 500 for example, say nothing about the token, so they end in the warning
    // below like a network failure.
    error = std::current_exception();
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  log_.warning("Telegram cannot be reached to check the bot token (" + message_of(error) +
               "); starting anyway: /readyz answers 503 until Telegram answers");
  co_return std::nullopt;
}

awaitable<void> TelegramSide::start(bot::Dispatcher& dispatcher, PollResult polled,
                                    coordination::Leadership* leadership) {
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
    role_ = "webhook";
    co_return;
  }
  // Kept in members because lead() outlives this call and builds a poller each time it wins; the
  // dispatcher must therefore outlive the polling.
  dispatcher_ = &dispatcher;
  polled_ = std::move(polled);
  leadership_ = leadership;
  if (leadership_ == nullptr) {
    role_ = "poller";
    start_poller();
    co_return;
  }
  role_ = "standby";
  // Set before the loop is spawned, so a stop() that comes before its first step still waits for
  // it.
  leading_loop_ = true;
  asio::co_spawn(api_->get_executor(), lead(), [this](std::exception_ptr error) {
    if (error) {
      log_.error("Polling Telegram stopped: " + message_of(error));
    }
    leading_loop_ = false;
    lead_ended_.notify();
  });
}

awaitable<void> TelegramSide::lead() {
  while (!stopping_) {
    // Stays false when try_lead() throws, so a failed attempt falls through to the one-second
    // standby wait.
    bool leading = false;
    try {
      leading = co_await leadership_->try_lead();
    } catch (const std::exception& e) {
      log_.warning(std::string("Cannot tell which host polls Telegram, asking again in 1 s: ") +
                   e.what());
    }
    // stop() may have run while try_lead() was suspended, and its release may have come before
    // this lead was won, so the lead is given back here.
    if (stopping_) {
      if (leading) {
        co_await release_lead();
      }
      break;
    }
    if (leading) {
      role_ = "poller";
      log_.info("This host polls Telegram now; the others stand by");
      start_poller();
      co_await leadership_->lost();
      // The old poller has ended before the loop asks for the lead again, so one host does not run
      // two.
      co_await stop_poller();
      if (!stopping_) {
        role_ = "standby";
        log_.warning(
            "This host no longer polls Telegram: it lost the lead (the store could not "
            "be reached, or another host took it)");
      }
      continue;
    }
    role_ = "standby";
    standby_.expires_after(std::chrono::seconds(1));
    // as_tuple returns the cancellation as a value instead of throwing, so a cancel from stop()
    // leads back to the loop condition, which then ends the loop.
    co_await standby_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

awaitable<void> TelegramSide::release_lead() {
  try {
    co_await leadership_->release();
  } catch (const std::exception& e) {
    log_.warning(std::string("The lead in polling Telegram was not let go; another host takes "
                             "it once its lease ends: ") +
                 e.what());
  }
}

void TelegramSide::start_poller() {
  poller_ = std::make_unique<telegram::Poller>(
      *api_, *dispatcher_, log_,
      telegram::PollerOptions{.poll_timeout = settings_.telegram.poll_timeout,
                              .on_result = polled_});
  poller_->start();
}

awaitable<void> TelegramSide::stop_poller() {
  if (poller_) {
    poller_->stop();
    // The poller is destroyed only after stopped() completes, so its own work does not outlive it.
    co_await poller_->stopped();
    poller_.reset();
  }
}

awaitable<void> TelegramSide::stop() {
  stopping_ = true;
  if (leading_loop_) {
    standby_.cancel();
    co_await release_lead();  // a lost() in progress completes
    co_await lead_ended_.wait([this] { return !leading_loop_; }, std::chrono::seconds(15));
  } else if (poller_) {
    // The only poller: what it handled is confirmed, or its next start would be given it again.
    // Hosts that share a store let it go instead: the next poller's turns know it was handled.
    poller_->stop();
    co_await poller_->stopped();
    co_await poller_->confirm_finished(std::chrono::seconds(10));
  }
  co_await stop_poller();
}

}  // namespace host::app
