#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "host/async.hpp"
#include "host/http/request.hpp"
#include "host/http/request_parser.hpp"
#include "host/http/response.hpp"

namespace host {
class Logger;
}

namespace host::http {

using Handler = std::function<awaitable<Response>(const Request&)>;

// Whether a route is also served on the connections kept beyond the cap: for what must stay
// answerable when webhook connections fill it (health, readiness, metrics).
enum class Slots { shared, reserved };

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";  // host:port; port 0 picks a free one
  std::size_t max_body_bytes = ParserLimits{}.max_body_bytes;
  // For a new connection's first byte, at most the header time-out: a connection that never sends
  // one gives its place up soon.
  std::chrono::milliseconds first_byte_timeout{5'000};
  std::chrono::milliseconds header_timeout{10'000};  // from the request's first byte
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds idle_timeout{60'000};  // keep-alive connection with no request
  std::size_t max_connections = 1024;
  // Connections beyond the cap, for the reserved routes only: a request for any other is answered
  // 503, and each such connection is closed after its answer.
  std::size_t reserved_connections = 16;
  // How long a handler may take. Then its request is answered 503 and its connection closed, and
  // the handler is cancelled (Asio's terminal cancellation) and left to end on its own.
  std::chrono::milliseconds handler_timeout{15'000};
};

// HTTP/1.1 server: one coroutine per connection, keep-alive. A handler that throws BadRequest is
// answered 400 and logged as a warning, one that throws Unavailable 503 and logged as a warning,
// one that throws anything else 500 and logged as an error, all with no body; an unknown path is
// 404, a known path with another method 405, a body over the cap 413, a body whose framing is
// unreliable or unsupported 400 or 501 (see RequestParser). HEAD is answered as GET is, without
// the body.
// At the connection cap, a new connection takes the place of the one longest without a request in
// progress (silent, still sending its request, or idle between requests); a connection whose
// handler runs keeps its place. When every one is in its handler, a new one takes one of the
// reserved places (for the reserved routes), and beyond those it is closed at once. The connections
// run on `ex` itself, so its io_context must be run by one thread (the host's event loop); stop()
// may be called from any thread.
class Server {
 public:
  Server(executor ex, ServerOptions options, Logger& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a route before start(); the path is matched exactly (no query).
  void route(std::string method, std::string path, Handler handler, Slots slots = Slots::shared);
  // Adds a route for every path that begins with `prefix`; an exact route wins over it, and a
  // longer prefix over a shorter one.
  void route_prefix(std::string method, std::string prefix, Handler handler);

  // Binds and starts accepting; returns once listening.
  void start();
  // Stops accepting and closes idle connections; requests in progress finish.
  void stop();
  // Waits until every connection has ended, at most `limit`.
  awaitable<void> drain(std::chrono::milliseconds limit);

  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace host::http
