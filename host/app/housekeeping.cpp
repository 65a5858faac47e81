#include "host/app/housekeeping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/dialogue_storage/storage.hpp"
#include "host/errors.hpp"
#include "host/logger/logger.hpp"

namespace host::app {
namespace asio = boost::asio;

Housekeeping::Housekeeping(executor ex, dialogue::DialogueStorage& storage, Logger& log,
                           std::chrono::milliseconds every)
    : ex_(std::move(ex)), storage_(storage), log_(log), every_(every) {}

Housekeeping::~Housekeeping() = default;

void Housekeeping::start() {
  running_ = true;
  asio::co_spawn(ex_, run(),
                 asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) {
                   running_ = false;
                   ended_.notify();
                 }));
}

void Housekeeping::stop() {
  stopping_ = true;
  if (running_) {
    cancel_.emit(asio::cancellation_type::terminal);
  }
}

awaitable<void> Housekeeping::stopped(std::chrono::milliseconds limit) {
  co_await ended_.wait([this] { return !running_; }, limit);
}

awaitable<void> Housekeeping::run() {
  // A stop cancels the wait or the pass; the loop then ends by itself.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!stopping_) {
    asio::steady_timer next(ex_, every_);
    co_await next.async_wait(asio::as_tuple(asio::use_awaitable));
    if (stopping_) {
      break;
    }
    try {
      const auto removed = co_await storage_.forget_stale();
      if (removed > 0) {
        log_.info("dialogue storage: removed " + std::to_string(removed) +
                  " dialogues nobody had touched within forget_dialogues_after_days");
      }
    } catch (...) {
      log_.warning(
          "dialogue storage: cannot remove the stale dialogues, trying again in " +
          std::to_string(std::chrono::duration_cast<std::chrono::minutes>(every_).count()) +
          " min: " + message_of(std::current_exception()));
    }
  }
}

}  // namespace host::app
