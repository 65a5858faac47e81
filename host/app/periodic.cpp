#include "host/app/periodic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace host::app {
namespace asio = boost::asio;

Periodic::Periodic(executor ex, std::chrono::milliseconds every, Task task, First first)
    : ex_(std::move(ex)), every_(every), task_(std::move(task)), first_(first) {}

Periodic::~Periodic() = default;

void Periodic::start() {
  running_ = true;
  asio::co_spawn(ex_, run(),
                 asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) {
                   running_ = false;
                   ended_.notify();
                 }));
}

void Periodic::stop() {
  stopping_ = true;
  if (running_) {
    cancel_.emit(asio::cancellation_type::terminal);
  }
}

awaitable<void> Periodic::stopped(std::chrono::milliseconds limit) {
  co_await ended_.wait([this] { return !running_; }, limit);
}

awaitable<void> Periodic::run() {
  // A stop cancels the wait or the run; the loop then ends by itself.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (bool first = true; !stopping_; first = false) {
    if (!first || first_ == First::after_an_interval) {
      asio::steady_timer next(ex_, every_);
      co_await next.async_wait(asio::as_tuple(asio::use_awaitable));
      if (stopping_) {
        break;
      }
    }
    try {
      co_await task_();
    } catch (...) {
      // The task reports its own failures; the next run comes all the same.
    }
  }
}

}  // namespace host::app
