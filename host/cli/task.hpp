#pragma once
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/async.hpp"

namespace host::cli {

// Runs `task` on `io` to its end and returns its result or throws what it threw. The loop stops
// with the task, so a connection kept alive for the next request holds nothing up.
template <class T>
T run_task(boost::asio::io_context& io, awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) {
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

}  // namespace host::cli
