#pragma once
// Shared by the PostgreSQL client's tests: running a test body on its own event loop, and a
// loopback proxy that counts the round trips between a client and the server.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "host/async.hpp"
#include "host/postgres/client.hpp"
#include "tests/support/run.hpp"

namespace host::postgres::testing {

// Runs `body` on an io_context of its own until nothing is left to run, which also proves that
// every connection, timer and wait the body started has ended; a server's answers get longer than
// other tests' bodies.
inline void run(const std::function<awaitable<void>(executor)>& body,
                std::chrono::seconds limit = std::chrono::seconds(30)) {
  testing_support::run(body, limit);
}

using testing_support::together;

inline std::string cell(const Result& result, std::size_t row = 0, std::size_t column = 0) {
  return result.rows.at(row).at(column).value();
}

// Forwards connections to the server and counts turns: how often a client spoke after the server
// had. A statement answered before the next is sent costs a turn each; a pipelined batch, one.
class TurnCounter {
 public:
  TurnCounter(executor ex, std::uint16_t server_port)
      : state_(std::make_shared<State>(ex, server_port)) {
    boost::asio::co_spawn(ex, accept(state_), boost::asio::detached);
  }
  ~TurnCounter() { state_->acceptor.close(); }
  TurnCounter(const TurnCounter&) = delete;
  TurnCounter& operator=(const TurnCounter&) = delete;

  std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }
  int turns() const { return state_->turns; }

 private:
  using tcp = boost::asio::ip::tcp;

  struct State {
    State(executor ex, std::uint16_t server_port)
        : acceptor(ex, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          server({boost::asio::ip::make_address("127.0.0.1"), server_port}) {}
    tcp::acceptor acceptor;
    tcp::endpoint server;
    int turns = 0;
    bool server_spoke = true;
  };

  static awaitable<void> accept(std::shared_ptr<State> state) {
    constexpr auto as_value = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
      auto [ec, client] = co_await state->acceptor.async_accept(as_value);
      if (ec) {
        co_return;
      }
      auto ex = client.get_executor();
      auto upstream = std::make_shared<tcp::socket>(ex);
      auto [connect_ec] = co_await upstream->async_connect(state->server, as_value);
      if (connect_ec) {
        continue;
      }
      auto downstream = std::make_shared<tcp::socket>(std::move(client));
      boost::asio::co_spawn(ex, pump(state, downstream, upstream, true), boost::asio::detached);
      boost::asio::co_spawn(ex, pump(state, upstream, downstream, false), boost::asio::detached);
    }
  }

  static awaitable<void> pump(std::shared_ptr<State> state, std::shared_ptr<tcp::socket> from,
                              std::shared_ptr<tcp::socket> to, bool from_client) {
    constexpr auto as_value = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::vector<char> buffer(1 << 20);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(boost::asio::buffer(buffer), as_value);
      if (ec) {
        break;
      }
      if (from_client) {
        state->turns += state->server_spoke ? 1 : 0;
        state->server_spoke = false;
      } else {
        state->server_spoke = true;
      }
      auto [write_ec, written] =
          co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n), as_value);
      if (write_ec) {
        break;
      }
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::shared_ptr<State> state_;
};

}  // namespace host::postgres::testing
