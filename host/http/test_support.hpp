#pragma once
// Shared by the http tests: run one coroutine test body on its own io_context.
#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/async.hpp"
#include "host/http/client.hpp"

namespace host::http::testing {

// Runs `body` until the io_context runs out of work, which also proves that every server and
// connection the body started has ended. Fails when that takes longer than `limit`, and
// rethrows what the body threw.
inline void run(const std::function<awaitable<void>(executor)>& body,
                std::chrono::seconds limit = std::chrono::seconds(5)) {
  boost::asio::io_context io;
  bool finished = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    finished = true;
    error = e;
  });
  io.run_for(limit);
  ASSERT_TRUE(finished) << "the test body did not finish";
  ASSERT_TRUE(io.stopped()) << "work was left on the io_context";
  if (error) {
    std::rethrow_exception(error);
  }
}

// g++ 12.2 miscompiles an aggregate built inside a co_await expression, as in
// `co_await client.request({.target = "/a"})`: the callee's copy keeps pointers into the
// caller's temporary (and a braced list of pairs does not compile there at all). Requests are
// therefore made by these functions, or as named variables before the co_await.
inline ClientRequest call(std::string method, std::string target, std::string body = {}) {
  ClientRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.body = std::move(body);
  return request;
}

inline ClientRequest get(std::string target) {
  return call("GET", std::move(target));
}

}  // namespace host::http::testing
