#include "host/http/server.hpp"

#include <functional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "host/errors.hpp"
#include "host/http/client.hpp"
#include "host/logger/logger.hpp"
#include "tests/support/http_requests.hpp"
#include "tests/support/run.hpp"

namespace host::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using testing_support::call;
using testing_support::get;
using testing_support::run;

// Makes an operation return its error in a tuple instead of throwing it. The helpers use it where
// an end of stream or a cancelled timer is an expected result.
constexpr auto as_value = asio::as_tuple(asio::use_awaitable);

// Replaces any listen address the caller set: port 0 lets each server take a free port, so tests
// do not collide on a fixed one.
ServerOptions loopback(ServerOptions options = {}) {
  options.listen = "127.0.0.1:0";
  return options;
}

// Call after start(): with port 0 the real port is known only once the server is bound.
std::string base_url(const Server& server) {
  return "http://127.0.0.1:" + std::to_string(server.local_endpoint().port());
}

// Stopping comes first because drain() only waits: without stop(), a kept-alive connection could
// stay open and use up the 2 s.
awaitable<void> finish(Server& server) {
  server.stop();
  co_await server.drain(2s);
}

// A raw connection, for what the client would never do.
awaitable<tcp::socket> connect(const Server& server) {
  // The socket runs on the executor of the coroutine that awaits this function.
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(server.local_endpoint(), asio::use_awaitable);
  co_return socket;
}

// Everything the server sends until it closes the connection.
awaitable<std::string> read_until_closed(tcp::socket& socket) {
  std::string received;
  // With no completion condition the read goes on until an error, and the end of the stream is
  // one. The bytes read before it stay in `received`, so an empty result means that the connection
  // ended without an answer.
  co_await asio::async_read(socket, asio::dynamic_buffer(received), as_value);
  co_return received;
}

// Sends one request and reads its response, which must have an empty body: it ends at the
// blank line after the header.
awaitable<std::string> exchange(tcp::socket& socket, std::string request) {
  // `request` is taken by value, so its bytes live in this coroutine's frame for as long as the
  // write needs them.
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string received;
  // The read may take in bytes past the blank line, and they are returned too, not kept for the
  // next call. A body sent after the header could therefore be split between this call and a later
  // read.
  co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n", as_value);
  co_return received;
}

// Waits, polling, until `done` holds: for what the test cannot be told of.
awaitable<void> until(const std::function<bool()>& done) {
  // Each wait suspends this coroutine, which lets the server's coroutines run on the same thread;
  // a plain loop would block them. There is no limit here, so a condition that stays false keeps
  // the loop going.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    timer.expires_after(1ms);
    co_await timer.async_wait(as_value);
  }
}

Handler empty() {
  return [](const Request&) -> awaitable<Response> { co_return Response{}; };
}

// The captured `body` lives in the closure and not in the coroutine's frame, so the Handler must
// outlive every awaitable it has returned. The extra header lets a test see that a handler's own
// headers are sent.
Handler text(std::string body) {
  return [body](const Request&) -> awaitable<Response> {
    co_return Response{.body = body, .content_type = "text/plain", .headers = {{"X-Extra", "1"}}};
  };
}

// Compares names case-sensitively and returns the first match, so a test must spell the name as
// the server sends it. nullopt tells an absent header from one with an empty value.
std::optional<std::string> header(const ClientResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

TEST(Server, RoutesByExactPathAndMethod) {
  // Declared outside the coroutine, so that it outlives the server, which is given a reference to
  // it.
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback(), log);
    server.route("GET", "/hello", text("hi"));
    server.route("GET", "/both", text("get"));
    server.route("PUT", "/both", text("put"));
    server.start();
    Client client(ex, base_url(server), 2s);

    // The query takes no part in matching: "/hello?lang=en" is looked up as "/hello".
    const auto hello = co_await client.request(get("/hello?lang=en"));
    EXPECT_EQ(hello.status, 200u);
    EXPECT_EQ(hello.body, "hi");
    EXPECT_EQ(header(hello, "Content-Type"), "text/plain");
    EXPECT_EQ(header(hello, "X-Extra"), "1");
    EXPECT_EQ(header(hello, "Content-Length"), "2");

    const auto put = co_await client.request(call("PUT", "/both"));
    EXPECT_EQ(put.body, "put");
    const auto trailing_slash = co_await client.request(get("/hello/"));
    EXPECT_EQ(trailing_slash.status, 404u);
    const auto unknown = co_await client.request(get("/nowhere"));
    EXPECT_EQ(unknown.status, 404u);
    const auto wrong = co_await client.request(call("POST", "/both"));
    EXPECT_EQ(wrong.status, 405u);
    // HEAD is listed although only GET and PUT were added, because a GET route answers HEAD as
    // well.
    EXPECT_EQ(header(wrong, "Allow"), "GET, HEAD, PUT");
    co_await finish(server);
  });
}

TEST(Server, PrefixRoutesTakeWhatNoExactRouteTakesLongestPrefixFirst) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback(), log);
    server.route("GET", "/api/payments/fixed", text("exact"));
    // The shorter prefix is added first, so that "/api/payments/2d1" reaches "payments" only if
    // length, not the order of adding, decides.
    server.route_prefix("GET", "/api/", text("api"));
    server.route_prefix("GET", "/api/payments/", text("payments"));
    server.start();
    Client client(ex, base_url(server), 2s);

    EXPECT_EQ((co_await client.request(get("/api/payments/fixed"))).body, "exact");
    EXPECT_EQ((co_await client.request(get("/api/payments/2d1"))).body, "payments");
    EXPECT_EQ((co_await client.request(get("/api/other"))).body, "api");
    // The prefix ends with a slash, so "/apiary" does not begin with it and no route knows the
    // path.
    EXPECT_EQ((co_await client.request(get("/apiary"))).status, 404u);
    // Both prefixes cover this path, but for GET only: the path counts as known, hence 405 and not
    // 404.
    EXPECT_EQ((co_await client.request(call("POST", "/api/payments/2d1"))).status, 405u);
    co_await finish(server);
  });
}

TEST(Server, HandlerSeesTheWholeRequest) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback(), log);
    // Holds a copy, since the request is looked at after the handler has returned; being empty, it
    // also shows that the handler did not run.
    std::optional<Request> seen;
    server.route("POST", "/webhooks/yoomoney", [&](const Request& request) -> awaitable<Response> {
      seen = request;
      co_return Response{};
    });
    server.start();
    Client client(ex, base_url(server), 2s);
    // Built as a named variable, not inside the co_await (see tests/support/http_requests.hpp).
    ClientRequest post{.method = "POST",
                       .target = "/webhooks/yoomoney?via=test",
                       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                       .body = "amount=10.00&label=42"};
    const auto response = co_await client.request(std::move(post));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(header(response, "Content-Type"), std::nullopt);
    // An EXPECT followed by an if, because the ASSERT macros use a plain return, which a coroutine
    // may not contain.
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->method(), "POST");
      EXPECT_EQ(seen->target(), "/webhooks/yoomoney?via=test");
      EXPECT_EQ(seen->header("content-type"), "application/x-www-form-urlencoded");
      EXPECT_EQ(seen->post().get("label"), "42");
    }
    co_await finish(server);
  });
}

// What a check of where a request came from reads: the connection's peer and every forwarding
// header, however many proxies each wrote one.
TEST(Server, HandlerSeesThePeerAndEveryValueOfARepeatedHeader) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback(), log);
    asio::ip::address peer;
    std::vector<std::string> forwarded;
    server.route("POST", "/webhooks/yookassa", [&](const Request& request) -> awaitable<Response> {
      peer = request.remote_address();
      for (const auto value : request.header_values("x-forwarded-for")) {
        // Makes an owned string of each value, so that the list can be checked after the request
        // is gone.
        forwarded.emplace_back(value);
      }
      co_return Response{};
    });
    server.start();
    auto socket = co_await connect(server);
    const auto answer = co_await exchange(socket,
                                          "POST /webhooks/yookassa HTTP/1.1\r\nHost: x\r\n"
                                          "X-Forwarded-For: 203.0.113.9, 10.0.0.7\r\n"
                                          "X-Forwarded-For: 10.0.0.8\r\n"
                                          "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_EQ(peer, asio::ip::make_address("127.0.0.1"));
    // One element for each header line, in the order sent. The comma inside the first line is not
    // split, so two lines with three addresses give two values.
    EXPECT_EQ(forwarded, (std::vector<std::string>{"203.0.113.9, 10.0.0.7", "10.0.0.8"}));
    socket.close();
    co_await finish(server);
  });
}

// What a handler throws decides the answer and the line: a failure that may pass (a store that did
// not answer in time) is 503, for the provider to send it again; any other is 500.
TEST(Server, HandlerThatThrowsIsLoggedAndAnsweredByWhatItThrew) {
  struct Case {
    std::function<void()> fail;
    unsigned status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("kaboom"); }, 500,
       "error HTTP handler failed: POST /boom: kaboom"},
      {[] { throw Unavailable("the store did not answer within 5000 ms"); }, 503,
       "warning HTTP handler answered 503: POST /boom: the store did not answer within 5000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Logger log;
    log.capture();
    run([&](executor ex) -> awaitable<void> {
      Server server(ex, loopback(), log);
      server.route("POST", "/boom", [&c](const Request&) -> awaitable<Response> {
        c.fail();
        co_return Response{.body = "never"};
      });
      server.start();
      Client client(ex, base_url(server), 2s);
      const auto response = co_await client.request(call("POST", "/boom?token=x", "a=1"));
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(header(response, "Content-Length"), "0");
      co_await finish(server);
    });
    EXPECT_THAT(log.captured(), ElementsAre(c.line));
  }
}

// A handler still at work when its time is up: the request is answered 503 then and its
// connection closed, and the handler is cancelled; one that does not heed the cancel is left to
// end on its own, and the answer does not wait for it.
TEST(Server, AHandlerPastItsTimeLimitIsAnswered503AndCancelled) {
  for (const bool heeds : {true, false}) {
    SCOPED_TRACE(heeds ? "the handler heeds the cancel" : "the handler does not");
    Logger log;
    log.capture();
    run([&](executor ex) -> awaitable<void> {
      Server server(ex, loopback({.handler_timeout = 200ms}), log);
      bool cancelled = false;
      bool ended = false;
      server.route("POST", "/slow", [&](const Request&) -> awaitable<Response> {
        if (!heeds) {
          co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        }
        asio::steady_timer wait(co_await asio::this_coro::executor, 1s);
        const auto [ec] = co_await wait.async_wait(as_value);
        cancelled = ec == asio::error::operation_aborted;
        ended = true;
        co_return Response{.body = "late"};
      });
      server.start();
      auto socket = co_await connect(server);
      const std::string post = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(post), asio::use_awaitable);
      EXPECT_THAT(co_await read_until_closed(socket), StartsWith("HTTP/1.1 503"));
      if (!heeds) {
        EXPECT_FALSE(ended) << "the answer waited for the handler";
      }
      co_await until([&] { return ended; });
      EXPECT_EQ(cancelled, heeds);
      co_await finish(server);
    });
    EXPECT_THAT(log.captured(),
                Contains("warning HTTP handler of POST /slow gave no answer within 200 ms: "
                         "answered 503"));
  }
}

TEST(Server, BodyOverTheCapIs413) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback({.max_body_bytes = 16}), log);
    server.route("POST", "/in", text("ok"));
    server.start();
    Client client(ex, base_url(server), 2s);
    // Sixteen bytes are exactly the cap and still pass; the limit is inclusive.
    EXPECT_EQ((co_await client.request(call("POST", "/in", std::string(16, 'x')))).status, 200u);
    const auto over = co_await client.request(call("POST", "/in", std::string(4000, 'x')));
    EXPECT_EQ(over.status, 413u);
    // The connection cannot be reused when part of the refused body may still be on its way: those
    // bytes would be read as the next request.
    EXPECT_EQ(header(over, "Connection"), "close");

    // A chunked body is stopped once it grows past the cap.
    auto socket = co_await connect(server);
    // Chunk sizes are hexadecimal, so "10" is 16 bytes: the first chunk just fills the cap and the
    // second would take the body to 32. No length is announced, so the excess shows only as the
    // chunks arrive.
    const std::string chunked =
        "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "10\r\n0123456789abcdef\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n";
    EXPECT_THAT(co_await exchange(socket, chunked), ::testing::StartsWith("HTTP/1.1 413"));
    socket.close();
    co_await finish(server);
  });
}

// Sends the decoded body back, so that a test can see where the server took it to begin and end.
Handler echo() {
  return [](const Request& request) -> awaitable<Response> {
    co_return Response{.body = request.body(), .content_type = "text/plain"};
  };
}

TEST(Server, AnswersRequestsSentTogetherInOrder) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback(), log);
    server.route("POST", "/echo", echo());
    server.route("GET", "/a", text("a"));
    server.start();
    auto socket = co_await connect(server);
    // Three requests in a single write, each with its end marked differently: five counted bytes,
    // the chunks "sec" and "ond" that join to "second", and no body at all. The last one asks for
    // the connection to be closed, which lets read_until_closed() return.
    const std::string both =
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nfirst"
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nsec\r\n3\r\nond\r\n0\r\n\r\n"
        "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(both), asio::use_awaitable);
    const auto answers = co_await read_until_closed(socket);
    const auto first = answers.find("\r\n\r\nfirst");
    const auto second = answers.find("\r\n\r\nsecond");
    const auto third = answers.find("\r\n\r\na");
    EXPECT_NE(first, std::string::npos) << answers;
    EXPECT_LT(first, second) << answers;
    // npos is the largest value, so a missing second answer passes the comparison above and fails
    // here. A missing third would pass here, which is why it has its own check below.
    EXPECT_LT(second, third) << answers;
    EXPECT_NE(third, std::string::npos) << answers;
    co_await finish(server);
  });
}

TEST(Server, AnswersExpectContinueBeforeTheBodyComes) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback(), log);
    server.route("POST", "/echo", echo());
    server.start();
    auto socket = co_await connect(server);
    const std::string header =
        "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
        "Connection: close\r\n\r\n";
    // An interim response also ends at a blank line, so exchange() returns with it while the body
    // is still unsent. A server that waited for the body first would leave both sides waiting.
    EXPECT_THAT(co_await exchange(socket, header), ::testing::StartsWith("HTTP/1.1 100"));
    // The temporary string lives until the whole expression ends, and so until the write has
    // completed.
    co_await asio::async_write(socket, asio::buffer(std::string("body")), asio::use_awaitable);
    const auto answer = co_await read_until_closed(socket);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nbody"));
    co_await finish(server);
  });
}

TEST(Server, KeepsTheConnectionAlive) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    // One connection at most: the second request succeeds only on the first one's connection.
    Server server(ex, loopback({.max_connections = 1}), log);
    server.route("GET", "/a", text("a"));
    server.start();
    Client client(ex, base_url(server), 2s);
    EXPECT_EQ((co_await client.request(get("/a"))).body, "a");
    EXPECT_EQ((co_await client.request(get("/a"))).body, "a");
    co_await finish(server);
  });
}

// A handler held until the test opens `gate`; `entered` counts the requests that reached it.
struct HeldHandler {
  // The expiry is set as far off as the clock can express, so in practice a wait ends only when a
  // test cancels the gate.
  explicit HeldHandler(executor ex) : gate(ex, asio::steady_timer::time_point::max()) {}

  // The handler keeps a pointer to this object, which must therefore stay in place while the
  // server may still call it.
  Handler handler() {
    return [this](const Request&) -> awaitable<Response> {
      // Counted before the wait, so a test that sees the count knows the request is in its
      // handler.
      ++entered;
      // Cancelling ends the wait with an error. It is returned, not thrown; thrown, it would leave
      // the handler and turn the answer into a 500.
      co_await gate.async_wait(as_value);
      co_return Response{.body = "done"};
    };
  }

  // One cancel() releases all the requests waiting at that moment, but not one that begins to wait
  // later. Tests therefore wait for `entered` before they cancel.
  asio::steady_timer gate;
  int entered = 0;
};

// Has no "Connection: close", so the connection stays open and idle after the answer.
const std::string kGetA = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(Server, ConnectionsOverTheCapAreClosedAtOnceWhileEveryOneIsInItsHandler) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback({.max_connections = 1, .reserved_connections = 0}), log);
    HeldHandler slow(ex);
    server.route("GET", "/slow", slow.handler());
    server.start();
    auto first = co_await connect(server);
    const std::string get_slow = "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(first, asio::buffer(get_slow), asio::use_awaitable);
    co_await until([&] { return slow.entered == 1; });

    auto second = co_await connect(server);
    EXPECT_EQ(co_await read_until_closed(second), "");
    slow.gate.cancel();
    EXPECT_THAT(co_await read_until_closed(first), HasSubstr("\r\n\r\ndone"));
    co_await finish(server);
  });
}

// When every connection is in its handler, a new one still gets one of the places kept beyond
// the cap: a reserved route is answered there, any other is refused 503 at once, and either way
// the place is given back for the next one.
TEST(Server, KeepsPlacesBeyondTheCapForTheReservedRoutes) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback({.max_connections = 1, .reserved_connections = 1}), log);
    HeldHandler slow(ex);
    server.route("GET", "/slow", slow.handler());
    server.route("GET", "/healthz", text("ok"), Slots::reserved);
    server.start();
    auto working = co_await connect(server);
    const std::string get_slow = "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(working, asio::buffer(get_slow), asio::use_awaitable);
    co_await until([&] { return slow.entered == 1; });

    const std::string get_health = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string another_slow = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int round = 0; round < 3; ++round) {
      auto health = co_await connect(server);
      co_await asio::async_write(health, asio::buffer(get_health), asio::use_awaitable);
      const auto answered = co_await read_until_closed(health);
      EXPECT_THAT(answered, StartsWith("HTTP/1.1 200")) << round;
      EXPECT_THAT(answered, HasSubstr("\r\n\r\nok")) << round;
      auto refused = co_await connect(server);
      co_await asio::async_write(refused, asio::buffer(another_slow), asio::use_awaitable);
      EXPECT_THAT(co_await read_until_closed(refused), StartsWith("HTTP/1.1 503")) << round;
    }
    EXPECT_EQ(slow.entered, 1);
    slow.gate.cancel();
    EXPECT_THAT(co_await read_until_closed(working), HasSubstr("\r\n\r\ndone"));
    co_await finish(server);
  });
}

TEST(Server, MakesRoomByClosingTheConnectionLongestWithoutARequestInProgress) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback({.max_connections = 3}), log);
    HeldHandler slow(ex);
    server.route("GET", "/slow", slow.handler());
    server.route("GET", "/a", empty());
    server.start();
    auto working = co_await connect(server);
    const std::string get_slow = "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(working, asio::buffer(get_slow), asio::use_awaitable);
    co_await until([&] { return slow.entered == 1; });
    // Finishes its request before `silent` connects, so it has been without a request for longer.
    // With `working`, these two fill the cap of 3.
    auto kept_alive = co_await connect(server);
    EXPECT_THAT(co_await exchange(kept_alive, kGetA), StartsWith("HTTP/1.1 200"));
    auto silent = co_await connect(server);

    // The oldest connection is in its handler and keeps its place; the idle kept-alive one is
    // the longest without a request in progress, then the silent one.
    auto newer = co_await connect(server);
    // The answer shows that `newer` was let in, at the expense of `kept_alive`. It goes idle after
    // `silent` connected, which leaves `silent` as the next to make room.
    EXPECT_THAT(co_await exchange(newer, kGetA), StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(co_await read_until_closed(kept_alive), "");
    auto newest = co_await connect(server);
    EXPECT_THAT(co_await exchange(newest, kGetA), StartsWith("HTTP/1.1 200"));
    EXPECT_EQ(co_await read_until_closed(silent), "");

    slow.gate.cancel();
    EXPECT_THAT(co_await read_until_closed(working), HasSubstr("\r\n\r\ndone"));
    // `newer` went through the second replacement untouched and still serves on the same
    // connection.
    EXPECT_THAT(co_await exchange(newer, kGetA), StartsWith("HTTP/1.1 200"));
    co_await finish(server);
  });
}

TEST(Server, KeepsServingWhileSilentConnectionsAreReopenedToHoldTheCap) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback({.max_connections = 8}), log);
    server.route("GET", "/healthz", text("ok"));
    server.start();
    // Each attacker holds a place with a connection that never sends a byte, and opens another
    // as soon as the server closes it.
    bool attacking = true;
    int connected = 0;
    int closed_by_server = 0;
    const auto attacker = [&]() -> awaitable<void> {
      while (attacking) {
        tcp::socket socket(ex);
        // Once the server has stopped accepting, the connect fails and the coroutine ends here.
        if (auto [ec] = co_await socket.async_connect(server.local_endpoint(), as_value); ec) {
          co_return;
        }
        ++connected;
        co_await read_until_closed(socket);
        ++closed_by_server;
      }
    };
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(ex, attacker(), asio::detached);
    }
    // Eight connections equal the cap, so from here on a new one gets in only if another gives up
    // its place.
    co_await until([&] { return connected == 8; });

    const std::string get_health = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // When a round's connection closes, a reopened silent one can take the free place, so the next
    // round has to displace one again. Five rounds thus need at least five closings, which the
    // check after the loop counts.
    for (int round = 0; round < 5; ++round) {
      auto socket = co_await connect(server);
      co_await asio::async_write(socket, asio::buffer(get_health), asio::use_awaitable);
      EXPECT_THAT(co_await read_until_closed(socket), StartsWith("HTTP/1.1 200")) << round;
    }
    EXPECT_GE(closed_by_server, 5) << "the silent connections did not hold the cap";
    // Cleared before the server stops, so that a coroutine whose connection is then closed leaves
    // its loop and does not connect again.
    attacking = false;
    co_await finish(server);
  });
}

TEST(Server, GivesANewConnectionAShortTimeForItsFirstByteOnly) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback({.first_byte_timeout = 100ms}), log);
    server.route("GET", "/a", text("a"));
    server.start();
    auto silent = co_await connect(server);
    auto slow = co_await connect(server);
    // A first line without the blank line: enough to end the wait for the first byte, not enough
    // to make a request.
    co_await asio::async_write(slow, asio::buffer(std::string("GET /a HTTP/1.1\r\n")),
                               asio::use_awaitable);
    EXPECT_EQ(co_await read_until_closed(silent), "");

    // Past the first byte, the header time-out applies.
    asio::steady_timer pause(ex, 200ms);
    co_await pause.async_wait(asio::use_awaitable);
    const std::string rest = "Host: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(slow, asio::buffer(rest), asio::use_awaitable);
    EXPECT_THAT(co_await read_until_closed(slow), StartsWith("HTTP/1.1 200"));
    co_await finish(server);
  });
}

TEST(Server, HalfAHeaderIsCutOffAfterTheHeaderTimeout) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback({.header_timeout = 200ms}), log);
    server.route("GET", "/a", text("a"));
    server.start();
    auto socket = co_await connect(server);
    const std::string half = "GET /a HTTP/1.1\r\nHost: exa";
    co_await asio::async_write(socket, asio::buffer(half), asio::use_awaitable);
    // An incomplete header is cut off with no response at all.
    EXPECT_EQ(co_await read_until_closed(socket), "");

    // The wait for a first byte is at most the header time-out, so here it is 200 ms and not the
    // default 5 s.
    auto silent = co_await connect(server);
    EXPECT_EQ(co_await read_until_closed(silent), "");
    co_await finish(server);
  });
}

TEST(Server, MalformedRequestIs400) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback(), log);
    server.start();
    auto socket = co_await connect(server);
    // The Host line lacks its colon. No route exists, so a server that accepted the request would
    // answer 404; the 400 shows that it was refused before routing.
    const std::string bad = "GET /a HTTP/1.1\r\nHost x\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(bad), asio::use_awaitable);
    EXPECT_THAT(co_await read_until_closed(socket), ::testing::StartsWith("HTTP/1.1 400"));
    socket.close();
    co_await finish(server);
  });
}

struct FramingCase {
  std::string name;
  // Ends with the line break of its last header; the test adds the empty line.
  std::string head;  // request line and header, up to the blank line
  std::string status_line;
};

// A request hidden in a body: a server that misreads where the body ends runs it as the next one.
const std::string kHidden = "POST /hidden HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

TEST(Server, RefusesABodyWithNoReliableEndOrNoOneHostAndClosesSoThatNothingHiddenInItRuns) {
  const std::string post = "POST /in HTTP/1.1\r\nHost: x\r\n";
  const std::vector<FramingCase> cases = {
      {"gzip", post + "Transfer-Encoding: gzip\r\n", "HTTP/1.1 400"},
      {"identity", post + "Transfer-Encoding: identity\r\n", "HTTP/1.1 400"},
      {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 400"},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501"},
      {"chunked, chunked", post + "Transfer-Encoding: chunked, chunked\r\n", "HTTP/1.1 400"},
      {"gzip and Content-Length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(kHidden.size()) +
           "\r\n",
       "HTTP/1.1 400"},
      {"chunked and Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n",
       "HTTP/1.1 400"},
      {"differing Content-Length", post + "Content-Length: 0\r\nContent-Length: 5\r\n",
       "HTTP/1.1 400"},
      {"HTTP/1.0 chunked", "POST /in HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 400"},
      {"no Host", "POST /in HTTP/1.1\r\nContent-Length: 0\r\n", "HTTP/1.1 400"},
      {"two Hosts", post + "Host: y\r\nContent-Length: 0\r\n", "HTTP/1.1 400"},
  };
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback(), log);
    server.route("POST", "/in", echo());
    bool hidden_ran = false;
    server.route("POST", "/hidden", [&](const Request&) -> awaitable<Response> {
      hidden_ran = true;
      co_return Response{};
    });
    server.start();
    for (const auto& c : cases) {
      auto socket = co_await connect(server);
      const auto bytes = c.head + "\r\n" + kHidden;
      co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
      const auto answer = co_await read_until_closed(socket);
      EXPECT_THAT(answer, StartsWith(c.status_line)) << c.name;
      EXPECT_THAT(answer, HasSubstr("Connection: close\r\n")) << c.name;
      EXPECT_EQ(answer.find("HTTP/", 1), std::string::npos) << c.name << ": a second answer";
    }
    EXPECT_FALSE(hidden_ran);
    co_await finish(server);
  });
}

// `warning` is the beginning of the expected log line. An empty `content_type` means that the
// header is left out.
struct UndecodableCase {
  std::string target;
  std::string content_type;
  std::string body;
  std::string warning;
};

TEST(Server, UndecodableBodyIs400WithAWarningThatNamesTheFaultButNoValue) {
  const std::string secret = "s1gn4tur3";
  // Fields are counted from 1, so "label" is field 2 after sha1_hash and field 1 when it comes
  // first. %FF decodes to a byte that UTF-8 does not use, and the JSON text lacks its closing
  // brace.
  const std::vector<UndecodableCase> cases = {
      {"/form", "application/x-www-form-urlencoded", "sha1_hash=" + secret + "&label=%zz",
       "warning HTTP bad request: POST /form: form field 2 (\"label\"): its value has a bad "
       "percent-escape (bad hexdig in pct-encoding)"},
      {"/form", "application/json", "sha1_hash=" + secret + "&label=%FF",
       "warning HTTP bad request: POST /form: form field 2 (\"label\"): its value is not UTF-8 "
       "once decoded"},
      {"/form?via=x", "", "label=1%00&sha1_hash=" + secret,
       "warning HTTP bad request: POST /form: form field 1 (\"label\"): its value holds a NUL "
       "byte once decoded"},
      {"/json", "application/json", "{\"signature\":\"" + secret + "\"",
       "warning HTTP bad request: POST /json: the body is not JSON: "},
  };
  Logger log;
  log.capture();
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback(), log);
    // As a provider's handler does: the body is decoded whatever the Content-Type says.
    server.route("POST", "/form", [](const Request& request) -> awaitable<Response> {
      // In these cases post() throws before a label can be looked up; that exception is what
      // becomes the 400 and the warning.
      co_return Response{.body = request.post().get("label").value_or("")};
    });
    server.route("POST", "/json", [](const Request& request) -> awaitable<Response> {
      // The result is dropped on purpose: only the exception from decoding matters here.
      request.json();
      co_return Response{};
    });
    server.start();
    for (const auto& c : cases) {
      auto socket = co_await connect(server);
      const auto bytes =
          "POST " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
          (c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n") +
          "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
      co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
      // Each answer is read to its end before the next request is sent, which keeps the log lines
      // in the order of the cases.
      EXPECT_THAT(co_await read_until_closed(socket), StartsWith("HTTP/1.1 400")) << c.body;
    }
    co_await finish(server);
  });
  const auto lines = log.captured();
  // ASSERT may be used here, outside the coroutine. It stops the test before the loop could index
  // past the captured lines.
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Only the beginning is compared, because the JSON warning goes on with further text about the
    // error.
    EXPECT_THAT(lines[i], StartsWith(cases[i].warning));
    EXPECT_THAT(lines[i], ::testing::Not(HasSubstr(secret)));
  }
}

TEST(Server, HeadIsAnsweredAsGetWithoutTheBody) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback(), log);
    server.route("GET", "/a", text("hello"));
    server.route("POST", "/p", empty());
    server.start();
    auto socket = co_await connect(server);
    // All three go out together: if the server sent a body for the HEAD, its bytes would stand
    // where the GET's status line is expected.
    const std::string requests =
        "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
        "HEAD /p HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(requests), asio::use_awaitable);
    const auto answers = co_await read_until_closed(socket);

    // The 4 takes in the blank line itself, so `head` is the complete first response.
    const auto head = answers.substr(0, answers.find("\r\n\r\n") + 4);
    EXPECT_THAT(head, StartsWith("HTTP/1.1 200"));
    // The length is the one GET would give, five for "hello", although no body follows.
    EXPECT_THAT(head, HasSubstr("Content-Length: 5\r\n"));
    // The GET's answer follows at once, with the same header and then the body.
    const auto rest = answers.substr(head.size());
    EXPECT_EQ(rest.substr(0, head.size()), head);
    EXPECT_EQ(rest.substr(head.size(), 5), "hello");
    // substr() throws when its start lies past the end; the min turns a cut-off answer into an
    // empty string and so into a failed check.
    const auto last = rest.substr(std::min(rest.size(), head.size() + 5));
    EXPECT_THAT(last, StartsWith("HTTP/1.1 405"));
    // HEAD is missing from the list, since it comes with a GET route and this path has only POST.
    EXPECT_THAT(last, HasSubstr("Allow: POST\r\n"));
    co_await finish(server);
  });
}

TEST(Server, StopLetsTheRequestInProgressFinishAndClosesIdleOnes) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, loopback(), log);
    server.route("GET", "/stop", [&](const Request&) -> awaitable<Response> {
      // Called from inside a handler, so it must return without waiting for the requests in
      // progress, of which this is one.
      server.stop();  // while this request is in progress
      co_return Response{.body = "bye"};
    });
    server.route("GET", "/a", empty());
    server.start();
    // Has had its answer and stays open, so it is idle when stop() comes.
    auto idle = co_await connect(server);
    EXPECT_THAT(co_await exchange(idle, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"),
                ::testing::StartsWith("HTTP/1.1 200"));

    Client client(ex, base_url(server), 2s);
    const auto response = co_await client.request(get("/stop"));
    EXPECT_EQ(response.body, "bye");
    // Tells the client that this connection will not take another request.
    EXPECT_EQ(header(response, "Connection"), "close");
    co_await server.drain(2s);
    // The kept-alive connection was closed.
    EXPECT_EQ(co_await read_until_closed(idle), "");
  });
}

}  // namespace
}  // namespace host::http
