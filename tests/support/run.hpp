#pragma once
// Runs a coroutine to its end on the io_context in the test thread and returns its result. The
// io_context stops when the coroutine ends, so servers on it may go on listening.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/async.hpp"

namespace testing_support {

template <class T>
T run(boost::asio::io_context& io, host::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) {
      result = std::move(value);
    }
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*result);
}

inline void run(boost::asio::io_context& io, host::awaitable<void> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace testing_support
