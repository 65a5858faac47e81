#include "host/telegram/poller.hpp"

#include <algorithm>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/bot_framework/dispatcher.hpp"
#include "host/errors.hpp"
#include "host/logger/logger.hpp"
#include "host/telegram/bot_api.hpp"

namespace host::telegram {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// "30 s", "1.5 s", "0.05 s"
std::string seconds_text(std::chrono::milliseconds length) {
  std::ostringstream out;
  out << std::chrono::duration<double>(length).count() << " s";
  return out.str();
}

}  // namespace

Poller::Poller(BotApi& api, bot::Dispatcher& dispatcher, Logger& log, PollerOptions options)
    : api_(api),
      dispatcher_(dispatcher),
      log_(log),
      options_(options),
      ex_(api.get_executor()),
      done_(ex_, Clock::time_point::max()) {
  if (options_.error_backoff_min <= std::chrono::milliseconds::zero() ||
      options_.error_backoff_max < options_.error_backoff_min) {
    throw std::invalid_argument("the polling error back-off needs 0 < min <= max");
  }
}

void Poller::start() {
  if (started_) {
    throw std::logic_error("the Telegram poller has been started already");
  }
  started_ = true;
  running_ = true;
  asio::co_spawn(ex_, loop(),
                 asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr error) {
                   if (error && !stopping_) {
                     log_.error("Telegram polling stopped: " + message_of(error));
                   }
                   running_ = false;
                   done_.cancel();
                 }));
}

void Poller::stop() {
  asio::dispatch(ex_, [this] {
    stopping_ = true;
    // Before the loop has begun there is nothing to cancel: it sees `stopping_` first thing.
    if (running_ && cancellable_) {
      cancel_.emit(asio::cancellation_type::terminal);
    }
  });
}

awaitable<void> Poller::stopped() {
  while (running_) {
    co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

awaitable<void> Poller::pause(Clock::duration length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

std::int64_t Poller::offset_to_send() const {
  const auto lowest = dispatcher_.lowest_unfinished();
  return lowest ? std::min(*lowest, offset_) : offset_;
}

bool Poller::holding_back() {
  const auto reason = dispatcher_.holding_back();
  if (reason && !held_back_) {
    log_.warning("Not taking updates from Telegram for now, which keeps them: " + *reason);
  } else if (!reason && held_back_) {
    log_.info("Taking updates from Telegram again");
  }
  held_back_ = reason.has_value();
  return held_back_;
}

bool Poller::feed(std::vector<bot::Update>& updates, std::int64_t asked) {
  bool fed = false;
  for (auto& update : updates) {
    const auto id = update.update_id;
    // From the offset asked for up to the next id to feed: given before and fed then.
    if (id >= asked && id < offset_) {
      continue;
    }
    if (!dispatcher_.feed_update(std::move(update))) {
      // Asked for again from here, once the dispatcher takes updates; the later ones with it.
      offset_ = id;
      return fed;
    }
    // The last id, not the highest: a restarted emulator counts from 1 again.
    offset_ = id + 1;
    fed = true;
  }
  return fed;
}

awaitable<void> Poller::confirm_finished(std::chrono::milliseconds limit) {
  co_await dispatcher_.wait_idle(limit);
  if (offset_ == 0) {
    co_return;
  }
  try {
    co_await api_.get_updates(offset_to_send(), std::chrono::seconds(0));
  } catch (const std::exception& e) {
    log_.warning(std::string("The updates handled last were not confirmed to Telegram, which "
                             "sends them again to the next poller: ") +
                 e.what());
  }
}

awaitable<void> Poller::loop() {
  // A stop cancels the operation in progress, which then fails; without this, Asio would also
  // throw from the next co_await, even from co_spawn's own steps after the loop has returned.
  co_await asio::this_coro::throw_if_cancelled(false);
  cancellable_ = true;
  auto backoff = options_.error_backoff_min;
  while (!stopping_) {
    if (holding_back()) {
      co_await pause(options_.idle_backoff);
      continue;
    }
    const auto asked = Clock::now();
    const auto from = offset_to_send();
    std::vector<bot::Update> updates;
    std::optional<std::string> failure;
    try {
      if (!webhook_deleted_) {
        // Telegram answers getUpdates 409 while a webhook is set: one left by webhook mode
        // would keep this bot deaf.
        const auto said = co_await api_.delete_webhook();
        webhook_deleted_ = true;
        log_.info("Asked Telegram to delete the bot's webhook before polling: " +
                  (said.empty() ? std::string("done") : said));
      }
      updates = co_await api_.get_updates(from, options_.poll_timeout);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (stopping_) {
      break;
    }
    if (options_.on_result) {
      options_.on_result(failure);
    }
    if (failure) {
      log_.warning("Telegram polling failed: " + *failure + "; retrying in " +
                   seconds_text(backoff));
      co_await pause(backoff);
      backoff = std::min(backoff * 2, options_.error_backoff_max);
      continue;
    }
    backoff = options_.error_backoff_min;
    if (feed(updates, from)) {
      continue;
    }
    const auto took = Clock::now() - asked;
    if (took >= options_.idle_backoff) {
      continue;
    }
    const auto rest =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_backoff - took);
    if (updates.empty()) {
      // A real server held the request for the poll timeout; an emulator answers at once.
      co_await pause(rest);
    } else {
      // Only updates still being handled, or refused: Telegram gives them back at once until
      // the next offset confirms one, so ask again once one has been handled.
      co_await dispatcher_.wait_finished(rest);
    }
  }
}

}  // namespace host::telegram
