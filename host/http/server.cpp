#include "host/http/server.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "host/drain.hpp"
#include "host/errors.hpp"
#include "host/logger/logger.hpp"
#include "host/text/listen_address.hpp"

namespace host::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// Expected protocol outcomes (eof, time-outs, resets) come back as values, not exceptions.
constexpr auto as_value = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 4096;

// Where a connection is in its work, which decides whether it may be closed to make room.
enum class Stage {
  waiting,  // for the first byte of a request: new, or idle between requests
  reading,  // a request that has begun, up to its last byte
  working,  // its handler runs or its answer is being written: never closed to make room
};

struct Connection {
  explicit Connection(tcp::socket socket) : peer(peer_of(socket)), stream(std::move(socket)) {}

  static asio::ip::address peer_of(const tcp::socket& socket) {
    error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    return ec ? asio::ip::address() : endpoint.address();
  }

  const asio::ip::address peer;  // handed to every request's handler
  beast::tcp_stream stream;
  // Read and written on the server's executor only.
  Stage stage = Stage::waiting;
  // In a place kept beyond the cap: serves the reserved routes only, one request.
  bool reserved = false;
  // In the server's list until it ends or is closed to make room; the list changes under the
  // server's mutex, but only the server's executor changes it.
  bool listed = true;
  std::list<std::shared_ptr<Connection>>::iterator position;
};

tcp::endpoint parse_listen(const executor& ex, const std::string& listen) {
  ListenAddress where;
  try {
    where = parse_listen_address(listen);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("HTTP listen address ") + e.what());
  }
  error_code ec;
  const auto address = asio::ip::make_address(where.host, ec);
  if (!ec) {
    return {address, where.port};
  }
  // A name such as "localhost": resolved once, at start.
  tcp::resolver resolver(ex);
  const auto results =
      resolver.resolve(where.host, std::to_string(where.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    throw std::invalid_argument("HTTP listen host '" + where.host +
                                "' cannot be resolved: " + (ec ? ec.message() : "no address"));
  }
  return results.begin()->endpoint();
}

enum class Part { header, body };

// Feeds the parser what is buffered and reads from the socket only while it needs more, up to the
// end of `part` or a refusal. A request that came in one read (the usual case) is parsed with no
// further trip through the event loop. False when the connection ended, failed or timed out
// first: a request cut short is not answered.
awaitable<bool> read(beast::tcp_stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                     Part part) {
  const auto finished = [&] { return part == Part::header ? parser.header_done() : parser.done(); };
  for (;;) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data()));
    }
    if (finished()) {
      co_return true;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), as_value);
    if (ec) {
      co_return false;
    }
    buffer.commit(n);
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(executor ex_, ServerOptions options_, Logger& log_)
      : ex(std::move(ex_)),
        options(std::move(options_)),
        log(log_),
        acceptor(asio::make_strand(ex)) {}

  executor ex;
  const ServerOptions options;
  Logger& log;
  // path -> method -> handler; filled before start() and only read afterwards
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes;
  std::map<std::string, std::map<std::string, Handler>, std::less<>> prefix_routes;
  std::set<std::string, std::less<>> reserved_paths;  // served on the reserved places too

  // The handlers by method of the exact path, else of the longest prefix the path begins with.
  const std::map<std::string, Handler>* find_route(std::string_view path) const;
  // On its own strand: stop() may be called from any thread.
  tcp::acceptor acceptor;
  tcp::endpoint endpoint;
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards what follows: the accept loop and every connection touch it
  // Longest without a request in progress first: in the order they came or last finished one.
  std::list<std::shared_ptr<Connection>> connections;
  std::size_t reserved_in_use = 0;  // of `connections`, those in reserved places
  bool making_room = false;
  bool all_working = false;
  Drain drained;  // woken when the last connection ends

  std::shared_ptr<Connection> admit(tcp::socket socket);
  bool make_room(bool reserved);
  void requeue(const std::shared_ptr<Connection>& connection);
  void release(const std::shared_ptr<Connection>& connection);
  std::size_t open_connections();

  awaitable<void> accept_loop();
  // The connection's life: read a request, handle it, write the answer, while it keeps alive.
  awaitable<void> serve(std::shared_ptr<Connection> connection);
  // The next whole request, with the time-outs of each part; no value when the connection ended,
  // timed out or was refused (the refusal written).
  awaitable<std::optional<ParsedRequest>> read_request(Connection& connection,
                                                       beast::flat_buffer& buffer, bool first);
  // False when the connection is to end: the answer failed or closes it (`closes`, or the
  // request asked so).
  awaitable<bool> write_answer(Connection& connection, const ParsedRequest& request,
                               Response answer, bool closes);
  awaitable<Response> answer(const Request& request);
  // The handler's answer, or 503 once its time limit passes (then `closes` is set): the handler
  // is cancelled and left to end on its own, holding the request.
  awaitable<Response> answer_in_time(std::shared_ptr<const ParsedRequest> request, bool& closes);
  awaitable<void> refuse(beast::tcp_stream& stream, const Refusal& refusal);
  void log_failure(std::string_view what, std::exception_ptr error);
};

std::shared_ptr<Connection> Server::Impl::admit(tcp::socket socket) {
  std::lock_guard lock(mutex);
  const auto shared = connections.size() - reserved_in_use;
  if (shared * 2 < options.max_connections) {
    // Back under half the cap: the next time at the cap is worth a warning again. Only then, so
    // that an attacker who keeps the server at its cap gets one warning, not one at every turn.
    making_room = all_working = false;
  }
  bool reserved = false;
  if (shared >= options.max_connections) {
    if (make_room(false)) {
      if (!making_room) {
        making_room = true;
        log.warning("HTTP server at its cap of " + std::to_string(options.max_connections) +
                    " connections; closing those longest without a request in progress to make "
                    "room for new ones");
      }
    } else if (reserved_in_use < options.reserved_connections || make_room(true)) {
      reserved = true;
    } else {
      // Every connection is in its handler: the new one is accepted and closed at once, so that
      // the client learns right away that the server is busy instead of waiting in the backlog.
      error_code ignored;
      socket.close(ignored);
      return nullptr;
    }
    if (reserved && !all_working) {
      all_working = true;
      log.warning("HTTP server at its cap of " + std::to_string(options.max_connections) +
                  " connections, all in a handler; new ones get the " +
                  std::to_string(options.reserved_connections) +
                  " places kept for health, readiness and metrics (any other request is answered "
                  "503), and beyond those are closed until some end");
    }
  }
  auto connection = std::make_shared<Connection>(std::move(socket));
  connection->reserved = reserved;
  reserved_in_use += reserved ? 1 : 0;
  connection->position = connections.insert(connections.end(), connection);
  return connection;
}

// Under the mutex. Closes the connection longest without a request in progress, of the shared
// places or of the reserved ones; its coroutine ends on the failed read. False when every one is
// in its handler.
bool Server::Impl::make_room(bool reserved) {
  const auto oldest = std::find_if(
      connections.begin(), connections.end(),
      [reserved](const auto& c) { return c->stage != Stage::working && c->reserved == reserved; });
  if (oldest == connections.end()) {
    return false;
  }
  auto& connection = **oldest;
  connection.listed = false;
  connection.stream.close();
  reserved_in_use -= connection.reserved ? 1 : 0;
  connections.erase(oldest);
  return true;
}

// A connection that has answered a request goes to the back of the line for making room.
void Server::Impl::requeue(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  if (connection->listed) {
    connections.splice(connections.end(), connections, connection->position);
  }
}

void Server::Impl::release(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  if (connection->listed) {
    connections.erase(connection->position);
    reserved_in_use -= connection->reserved ? 1 : 0;
  }
  if (connections.empty()) {
    drained.notify();
  }
}

std::size_t Server::Impl::open_connections() {
  std::lock_guard lock(mutex);
  return connections.size();
}

void Server::Impl::log_failure(std::string_view what, std::exception_ptr error) {
  log.error(std::string(what) + ": " + message_of(error));
}

awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    // No strand per connection: one thread runs the executor, so a connection's socket and
    // time-out timer are never used from two threads at once, and every completion skips the
    // hand-over through a strand.
    auto [ec, socket] = co_await acceptor.async_accept(ex, as_value);
    if (!acceptor.is_open()) {
      co_return;  // stop()
    }
    if (ec) {
      // Typically out of file descriptors: pause so that the loop does not spin on the error.
      log.warning("HTTP accept failed: " + ec.message());
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(as_value);
      continue;
    }
    auto connection = admit(std::move(socket));
    if (!connection) {
      continue;
    }
    asio::co_spawn(connection->stream.get_executor(), serve(connection),
                   [self](std::exception_ptr error) {
                     if (error) {
                       self->log_failure("HTTP connection failed", error);
                     }
                   });
  }
}

const std::map<std::string, Handler>* Server::Impl::find_route(std::string_view path) const {
  if (const auto exact = routes.find(path); exact != routes.end()) {
    return &exact->second;
  }
  const std::map<std::string, Handler>* longest = nullptr;
  std::size_t longest_size = 0;
  for (const auto& [prefix, handlers] : prefix_routes) {
    if (path.starts_with(prefix) && prefix.size() >= longest_size) {
      longest = &handlers;
      longest_size = prefix.size();
    }
  }
  return longest;
}

awaitable<Response> Server::Impl::answer(const Request& request) {
  const auto* handlers = find_route(request.path());
  if (handlers == nullptr) {
    co_return Response{.status = 404};
  }
  auto route = handlers->find(request.method());
  if (route == handlers->end() && request.method() == "HEAD") {
    route = handlers->find("GET");  // the serve loop leaves the body out
  }
  if (route == handlers->end()) {
    std::set<std::string_view> methods;
    for (const auto& [method, handler] : *handlers) {
      methods.insert(method);
      if (method == "GET") {
        methods.insert("HEAD");
      }
    }
    std::string allow;
    for (const auto method : methods) {
      allow += (allow.empty() ? "" : ", ") + std::string(method);
    }
    co_return Response{.status = 405, .headers = {{"Allow", allow}}};
  }
  std::optional<std::string> bad_request;
  std::optional<std::string> unavailable;
  std::exception_ptr error;
  try {
    auto response = co_await route->second(request);
    if (response.status < 100 || response.status > 999) {
      throw std::logic_error("invalid status " + std::to_string(response.status));
    }
    co_return response;
  } catch (const BadRequest& e) {
    bad_request = e.what();
  } catch (const Unavailable& e) {
    unavailable = e.what();
  } catch (...) {
    error = std::current_exception();
  }
  const auto what = request.method() + " " + std::string(request.path());
  if (bad_request) {
    // Sent again as it is, the request would fail again: 400 stops the provider's retries.
    log.warning("HTTP bad request: " + what + ": " + *bad_request);
    co_return Response{.status = 400};
  }
  if (unavailable) {
    // What the handler needs cannot take it now: sent again later, it may succeed.
    log.warning("HTTP handler answered 503: " + what + ": " + *unavailable);
    co_return Response{.status = 503};
  }
  log_failure("HTTP handler failed: " + what, error);
  co_return Response{.status = 500};
}

awaitable<Response> Server::Impl::answer_in_time(std::shared_ptr<const ParsedRequest> request,
                                                 bool& closes) {
  struct Race {
    explicit Race(const executor& ex) : done(ex) {}
    asio::steady_timer done;  // expires at the limit; cancelled by the handler's answer
    asio::cancellation_signal cancel;
    std::optional<Response> response;
  };
  auto race = std::make_shared<Race>(ex);
  race->done.expires_after(options.handler_timeout);
  asio::co_spawn(
      ex,
      [self = shared_from_this(), request]() -> awaitable<Response> {
        co_return co_await self->answer(request->request);
      },
      asio::bind_cancellation_slot(
          race->cancel.slot(), [race](std::exception_ptr error, Response response) {
            race->response = error ? Response{.status = 500} : std::move(response);
            race->done.cancel();
          }));
  // One thread runs the executor: the handler, which starts later, cannot answer in between.
  co_await race->done.async_wait(as_value);
  if (race->response) {
    co_return std::move(*race->response);
  }
  race->cancel.emit(asio::cancellation_type::terminal);
  log.warning("HTTP handler of " + request->request.method() + " " +
              std::string(request->request.path()) + " gave no answer within " +
              std::to_string(options.handler_timeout.count()) + " ms: answered 503");
  closes = true;
  co_return Response{.status = 503};
}

awaitable<void> Server::Impl::refuse(beast::tcp_stream& stream, const Refusal& refusal) {
  log.debug("HTTP request refused with " + std::to_string(refusal.status) + ": " + refusal.reason);
  bhttp::response<bhttp::empty_body> response;
  response.result(refusal.status);
  response.keep_alive(false);
  response.prepare_payload();
  stream.expires_after(options.body_timeout);
  auto [write_ec, written] = co_await bhttp::async_write(stream, response, as_value);
  if (write_ec) {
    co_return;
  }
  // Read and drop what the client still sends (bounded in time and size) before closing: closing
  // a socket with unread data resets the connection, and the client would lose the answer.
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::min<std::chrono::milliseconds>(options.header_timeout, 1s));
  std::array<char, 4096> sink{};
  for (std::size_t dropped = 0; dropped < 1024 * 1024;) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), as_value);
    if (read_ec) {
      break;
    }
    dropped += n;
  }
}

awaitable<void> Server::Impl::serve(std::shared_ptr<Connection> connection) {
  // The frame keeps the server alive; the connection leaves the count however the task ends.
  struct Release {
    std::shared_ptr<Impl> server;
    std::shared_ptr<Connection> connection;
    ~Release() { server->release(connection); }
  } release_on_exit{shared_from_this(), connection};
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    auto read = co_await read_request(*connection, buffer, first);
    if (!read) {
      co_return;
    }
    auto request = std::make_shared<const ParsedRequest>(std::move(*read));
    bool closes = connection->reserved;
    Response response;
    if (connection->reserved && !reserved_paths.contains(request->request.path())) {
      response.status = 503;  // a place kept for health, readiness and metrics
    } else {
      response = co_await answer_in_time(request, closes);
    }
    if (!co_await write_answer(*connection, *request, std::move(response), closes)) {
      co_return;
    }
    requeue(connection);
  }
}

awaitable<std::optional<ParsedRequest>> Server::Impl::read_request(Connection& connection,
                                                                   beast::flat_buffer& buffer,
                                                                   bool first) {
  auto& stream = connection.stream;
  if (buffer.size() == 0) {
    // Wait for the first byte of the next request: a new connection for a short time, a
    // kept-alive one for the idle time-out.
    stream.expires_after(first ? std::min(options.first_byte_timeout, options.header_timeout)
                               : options.idle_timeout);
    connection.stage = Stage::waiting;
    if (stopping) {
      co_return std::nullopt;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), as_value);
    if (ec) {
      co_return std::nullopt;  // closed by the client, time-out, stop(), or closed to make room
    }
    buffer.commit(n);
  }
  connection.stage = Stage::reading;
  stream.expires_after(options.header_timeout);

  RequestParser parser(ParserLimits{.max_body_bytes = options.max_body_bytes});
  if (!co_await read(stream, buffer, parser, Part::header)) {
    co_return std::nullopt;
  }
  if (!parser.done()) {
    if (parser.expects_continue()) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
      stream.expires_after(options.body_timeout);
      if (auto [ec, n] = co_await bhttp::async_write(stream, go_on, as_value); ec) {
        co_return std::nullopt;
      }
    }
    stream.expires_after(options.body_timeout);
    if (!co_await read(stream, buffer, parser, Part::body)) {
      co_return std::nullopt;
    }
  }
  if (const auto& refusal = parser.refusal()) {
    co_await refuse(stream, *refusal);
    co_return std::nullopt;
  }
  // Closed to make room while the request's last bytes were already read: never handled.
  if (!connection.listed) {
    co_return std::nullopt;
  }
  connection.stage = Stage::working;  // until the answer is written; the handler's time is limited
  auto parsed = parser.release();
  parsed.request.set_remote_address(connection.peer);
  co_return std::move(parsed);
}

awaitable<bool> Server::Impl::write_answer(Connection& connection, const ParsedRequest& request,
                                           Response answer, bool closes) {
  auto& stream = connection.stream;
  bhttp::response<bhttp::string_body> response;
  response.version(request.version);
  response.result(answer.status);
  if (!answer.content_type.empty()) {
    response.set(bhttp::field::content_type, answer.content_type);
  }
  for (const auto& [name, value] : answer.headers) {
    response.insert(name, value);
  }
  response.body() = std::move(answer.body);
  // Once stopping, the answer closes the connection instead of waiting for another request.
  response.keep_alive(request.keep_alive && !stopping && !closes);
  response.prepare_payload();

  // A client that stops reading the answer is treated like one that stops sending a body.
  stream.expires_after(options.body_timeout);
  error_code ec;
  if (request.request.method() == "HEAD") {
    // The header the GET's answer has, Content-Length included, and no body.
    bhttp::response_serializer<bhttp::string_body> header_only(response);
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, header_only, as_value);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, response, as_value);
  }
  if (ec) {
    co_return false;
  }
  if (!response.keep_alive()) {
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  co_return true;
}

Server::Server(executor ex, ServerOptions options, Logger& log)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(options), log)) {}

Server::~Server() {
  stop();
}

void Server::route(std::string method, std::string path, Handler handler, Slots slots) {
  if (slots == Slots::reserved) {
    impl_->reserved_paths.insert(path);
  }
  impl_->routes[std::move(path)][std::move(method)] = std::move(handler);
}

void Server::route_prefix(std::string method, std::string prefix, Handler handler) {
  impl_->prefix_routes[std::move(prefix)][std::move(method)] = std::move(handler);
}

void Server::start() {
  auto& self = *impl_;
  const auto endpoint = parse_listen(self.ex, self.options.listen);
  error_code ec;
  self.acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    self.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    self.acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    self.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    throw std::runtime_error("HTTP server cannot listen on " + self.options.listen + ": " +
                             ec.message());
  }
  self.endpoint = self.acceptor.local_endpoint();
  self.started = true;
  asio::co_spawn(self.acceptor.get_executor(), self.accept_loop(),
                 [impl = impl_](std::exception_ptr error) {
                   if (error) {
                     impl->log_failure("HTTP accept loop failed", error);
                   }
                 });
}

void Server::stop() {
  // Never started: nothing to close, and nothing is posted to an io_context that may be gone.
  if (!impl_->started || impl_->stopping.exchange(true)) {
    return;
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::lock_guard lock(impl_->mutex);
  for (const auto& connection : impl_->connections) {
    // On the server's executor, where `stage` and the stream live. A connection inside a request
    // sees `stopping` once it has answered.
    asio::post(connection->stream.get_executor(), [connection] {
      if (connection->stage == Stage::waiting) {
        connection->stream.cancel();
      }
    });
  }
}

awaitable<void> Server::drain(std::chrono::milliseconds limit) {
  // Named, not built inside the co_await: g++ 12 destroys such a temporary twice, and this one
  // holds a reference to the server's state.
  std::function<bool()> done = [impl = impl_] { return impl->open_connections() == 0; };
  co_await impl_->drained.wait(std::move(done), limit);
}

tcp::endpoint Server::local_endpoint() const {
  return impl_->endpoint;
}

}  // namespace host::http
