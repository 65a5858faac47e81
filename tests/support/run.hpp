#pragma once
// Runs coroutines to their end from a test's thread, in two forms over one loop driver:
// - run(io, task): the task on the test's own io_context, returning its result; the loop stops
//   when the task ends, so servers on it may go on listening for the next call;
// - run(body, limit): the body on a fresh io_context until that has no work left, which also
//   proves that every server, connection and loop the body started has ended.
// Both rethrow what the task threw, and throw std::runtime_error when it never ends.
#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/async.hpp"

namespace testing_support {

namespace detail {

enum class Until {
  task_ends,    // the loop stops when the task ends
  work_is_done  // the loop runs until it has no work left, and must end with the task
};

// co_spawn hands a void task's completion no value; a placeholder lets one driver serve both.
inline host::awaitable<std::monostate> as_value(host::awaitable<void> task) {
  co_await std::move(task);
  co_return std::monostate{};
}

// Spawns `task` on `io` and runs the loop in this thread, for at most `limit` when one is given.
template <class T>
T drive(boost::asio::io_context& io, host::awaitable<T> task, Until until,
        std::optional<std::chrono::milliseconds> limit) {
  bool finished = false;
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    finished = true;
    failure = error;
    if (!error) {
      result = std::move(value);
    }
    if (until == Until::task_ends) {
      io.stop();
    }
  });
  io.restart();
  if (limit) {
    io.run_for(*limit);
  } else {
    io.run();
  }
  if (!finished && limit) {
    throw std::runtime_error("the test body did not finish within " +
                             std::to_string(limit->count()) + " ms");
  }
  if (!finished) {
    // Which way the loop ended: a handler still queued can only have been left by a stop(); with
    // nothing queued, the task waits on something that holds no work on the loop.
    io.restart();
    io.poll();
    throw std::runtime_error(
        finished ? "the task did not finish: the io_context was stopped while its completion was "
                   "queued"
                 : "the task did not finish: the io_context ran out of work (or was stopped) "
                   "while the task was pending");
  }
  if (until == Until::work_is_done && !io.stopped()) {
    throw std::runtime_error("work was left on the io_context after the test body ended");
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*result);
}

}  // namespace detail

// Runs `task` on `io` until it ends and returns its result.
template <class T>
T run(boost::asio::io_context& io, host::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::drive(io, detail::as_value(std::move(task)), detail::Until::task_ends, std::nullopt);
  } else {
    return detail::drive(io, std::move(task), detail::Until::task_ends, std::nullopt);
  }
}

// Runs the task `make_task()` returns; the callable outlives the task, which may use its captures.
template <class MakeTask>
requires std::invocable<MakeTask&>
auto run(boost::asio::io_context& io, MakeTask&& make_task) {
  return run(io, std::invoke(make_task));
}

// Runs `body` on an io_context of its own until that has no work left; fails when it takes
// longer than `limit`, or when the loop still has work once the body has ended.
inline void run(const std::function<host::awaitable<void>(host::executor)>& body,
                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  boost::asio::io_context io;
  detail::drive(io, detail::as_value(body(io.get_executor())), detail::Until::work_is_done, limit);
}

// Runs the tasks at once on the caller's executor and returns when all have ended; rethrows the
// first failure. A task is an awaitable<void>, or a function that makes one when called.
template <class Task>
host::awaitable<void> together(std::vector<Task> tasks) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer done(ex, asio::steady_timer::time_point::max());
  std::size_t left = tasks.size();
  std::exception_ptr failure;
  for (auto& task : tasks) {
    asio::co_spawn(ex, std::move(task), [&](std::exception_ptr error) {
      if (error && !failure) {
        failure = error;
      }
      if (--left == 0) {
        done.cancel();
      }
    });
  }
  if (left > 0) {
    co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace testing_support
