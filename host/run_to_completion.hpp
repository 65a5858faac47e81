#pragma once
// Running one step of a start on the event loop before the loop runs the bot.
#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "host/async.hpp"

namespace host {

// Runs `io` on this thread until `work` has completed, and gives its result or throws its failure:
// for the steps of a start that must be done before the bot takes work (opening a store on a
// server, asking Telegram who the bot is). The work it leaves behind (connections, timers) stays
// for the loop's next run.
template <class T>
T run_to_completion(boost::asio::io_context& io, awaitable<T> work) {
  auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.restart();
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) {
      throw std::logic_error("the event loop was stopped before start-up could finish");
    }
  }
  // A loop that ran out of work stops, and would return from its next run() at once.
  io.restart();
  return result.get();
}

}  // namespace host
