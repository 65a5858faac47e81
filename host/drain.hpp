#pragma once
// Waiting for work to end by being told, not by looking again every few milliseconds.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/async.hpp"

namespace host {

// One waiter sleeps until the work it waits for is done, or a limit passes; whoever may have
// finished the last piece of work calls notify(), from any thread, and the waiter looks again.
class Drain {
 public:
  // On the caller's executor: returns once `done()` is true, or after `limit`.
  awaitable<void> wait(std::function<bool()> done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto timer = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor, deadline);
    {
      std::lock_guard lock(mutex_);
      timer_ = timer;
    }
    // A notify() between a look and the wait still wakes it: the cancel is posted to the
    // waiter's own executor, which runs it only once the waiter has suspended.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    std::lock_guard lock(mutex_);
    timer_.reset();
  }

  // The waiter, if any, looks again.
  void notify() {
    std::lock_guard lock(mutex_);
    if (auto timer = timer_) {
      boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace host
