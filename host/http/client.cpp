#include "host/http/client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

namespace host::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto as_value = asio::as_tuple(asio::use_awaitable);

// Idle kept-alive connections held per client; more are closed after their response. A bot
// that tells many users at once keeps as many connections to the Bot API busy, and each one
// closed and made again costs a TCP (and TLS) handshake.
constexpr std::size_t kMaxIdleConnections = 64;
// Responses are read whole into memory: the cap bounds what one answer may cost.
constexpr std::uint64_t kMaxResponseBodyBytes = 16 * 1024 * 1024;
constexpr std::uint32_t kMaxResponseHeaderBytes = 64 * 1024;

// Where the client talks to, from the base URL. `origin` (scheme://host:port) is all that error
// texts name: the target may hold a token, the headers credentials.
struct Origin {
  bool tls = true;
  std::string host;  // name or address, IPv6 without brackets
  std::uint16_t port = 443;
  std::string base_path;    // without a trailing "/"
  std::string host_header;  // host[:port], port only when not the scheme's default
  std::string origin;
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool is_loopback(const std::string& host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") {
    return true;
  }
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

Origin parse_base_url(const std::string& base_url) {
  const auto parsed = boost::urls::parse_absolute_uri(base_url);
  if (!parsed) {
    throw std::invalid_argument("HTTP client base URL is not an absolute URL: " +
                                parsed.error().message());
  }
  const auto& url = *parsed;
  Origin origin;
  if (url.scheme_id() == boost::urls::scheme::https) {
    origin.tls = true;
  } else if (url.scheme_id() == boost::urls::scheme::http) {
    origin.tls = false;
  } else {
    throw std::invalid_argument("HTTP client base URL must be http or https, not '" +
                                std::string(url.scheme()) + "'");
  }
  origin.host = url.host_address();
  if (origin.host.empty()) {
    throw std::invalid_argument("HTTP client base URL has no host");
  }
  if (url.has_userinfo()) {
    throw std::invalid_argument("HTTP client base URL must not carry credentials");
  }
  const std::uint16_t default_port = origin.tls ? 443 : 80;
  origin.port = url.has_port() ? url.port_number() : default_port;
  if (url.has_port() && origin.port == 0) {
    throw std::invalid_argument("HTTP client base URL has an invalid port");
  }
  origin.base_path = url.encoded_path();
  while (!origin.base_path.empty() && origin.base_path.back() == '/') {
    origin.base_path.pop_back();
  }
  const bool ipv6 = url.host_type() == boost::urls::host_type::ipv6;
  const std::string host = ipv6 ? "[" + origin.host + "]" : origin.host;
  const std::string port = std::to_string(origin.port);
  origin.host_header = origin.port == default_port ? host : host + ":" + port;
  origin.origin = std::string(origin.tls ? "https" : "http") + "://" + host + ":" + port;
  if (!origin.tls && !is_loopback(origin.host)) {
    throw std::invalid_argument("plain http is for loopback only (127.0.0.0/8, ::1, localhost); " +
                                origin.origin + " needs https");
  }
  return origin;
}

std::shared_ptr<ssl::context> make_tls_context(const std::string& ca_file) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (ca_file.empty()) {
    context->set_default_verify_paths(ec);
  } else {
    context->load_verify_file(ca_file, ec);
  }
  if (ec) {
    throw std::invalid_argument("cannot load the trusted certificates " +
                                (ca_file.empty() ? std::string("of the system") : ca_file) + ": " +
                                ec.message());
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection, used by one request at a time. It is closed without sending a TLS
// close_notify: the server learns nothing from one that it needs.
struct Connection {
  using Stream = std::variant<beast::tcp_stream, TlsStream>;

  Connection(executor ex_, std::shared_ptr<ssl::context> tls_context_)
      : ex(std::move(ex_)),
        tls_context(std::move(tls_context_)),
        stream(tls_context ? Stream(std::in_place_type<TlsStream>, ex, *tls_context)
                           : Stream(std::in_place_type<beast::tcp_stream>, ex)) {}

  beast::tcp_stream& tcp() {
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); },
                      stream);
  }

  // False when the server has closed the connection (or sent something unasked) while it sat in
  // the pool: a peek that would block means the socket is open and quiet.
  bool looks_alive() {
    auto& socket = tcp().socket();
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
      return false;
    }
    std::array<char, 1> byte{};
    socket.receive(asio::buffer(byte), tcp::socket::message_peek, ec);
    const bool alive = ec == asio::error::would_block;
    socket.non_blocking(false, ec);
    return alive && !ec;
  }

  executor ex;
  // Shared with the client: an SSL object must not outlive its context.
  std::shared_ptr<ssl::context> tls_context;
  Stream stream;
  beast::flat_buffer buffer;
};

// How one attempt went. `stage` names the step that failed.
struct Outcome {
  error_code ec;
  std::string_view stage;
  bool written = false;  // the whole request went out
  bool got_response_bytes = false;
  bool reusable = false;
  ClientResponse response;
};

template <class Stream>
awaitable<Outcome> exchange_on(Stream& stream, Connection& connection,
                               const bhttp::request<bhttp::string_body>& message) {
  Outcome outcome;
  if (auto [ec, n] = co_await bhttp::async_write(stream, message, as_value); ec) {
    outcome.ec = ec;
    outcome.stage = "sending the request";
    co_return outcome;
  }
  outcome.written = true;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxResponseBodyBytes);
  parser.header_limit(kMaxResponseHeaderBytes);
  auto [ec, n] = co_await bhttp::async_read(stream, connection.buffer, parser, as_value);
  outcome.got_response_bytes = parser.got_some();
  if (ec) {
    outcome.ec = ec;
    outcome.stage = "reading the response";
    co_return outcome;
  }
  auto response = parser.release();
  outcome.reusable = response.keep_alive() && connection.buffer.size() == 0;
  outcome.response.status = response.result_int();
  for (const auto& field : response) {
    outcome.response.headers.emplace_back(field.name_string(), field.value());
  }
  outcome.response.body = std::move(response.body());
  co_return outcome;
}

// `fresh`: resolve, connect and (for https) handshake first.
awaitable<Outcome> attempt(const Origin& origin, Connection& connection, bool fresh,
                           Clock::time_point deadline,
                           const bhttp::request<bhttp::string_body>& message) {
  auto& tcp_stream = connection.tcp();
  Outcome outcome;
  if (fresh) {
    // getaddrinfo cannot be interrupted: a resolve that outlasts the deadline is a time-out.
    tcp::resolver resolver(connection.ex);
    auto [resolve_ec, endpoints] =
        co_await resolver.async_resolve(origin.host, std::to_string(origin.port), as_value);
    if (!resolve_ec && Clock::now() >= deadline) {
      resolve_ec = beast::error::timeout;
    }
    if (resolve_ec) {
      outcome.ec = resolve_ec;
      outcome.stage = "resolving the host";
      co_return outcome;
    }
    // One deadline for the whole request: every step below runs against what is left of it.
    tcp_stream.expires_at(deadline);
    if (auto [ec, endpoint] = co_await tcp_stream.async_connect(endpoints, as_value); ec) {
      outcome.ec = ec;
      outcome.stage = "connecting";
      co_return outcome;
    }
    if (auto* tls = std::get_if<TlsStream>(&connection.stream)) {
      // SNI carries names only, never an address literal.
      if (!is_ip_literal(origin.host) &&
          !SSL_set_tlsext_host_name(tls->native_handle(), origin.host.c_str())) {
        outcome.ec =
            error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
        outcome.stage = "TLS handshake";
        co_return outcome;
      }
      tls->set_verify_callback(ssl::host_name_verification(origin.host));
      if (auto [ec] = co_await tls->async_handshake(ssl::stream_base::client, as_value); ec) {
        outcome.ec = ec;
        outcome.stage = "TLS handshake";
        co_return outcome;
      }
    }
  }
  tcp_stream.expires_at(deadline);
  if (auto* tls = std::get_if<TlsStream>(&connection.stream)) {
    outcome = co_await exchange_on(*tls, connection, message);
  } else {
    outcome =
        co_await exchange_on(std::get<beast::tcp_stream>(connection.stream), connection, message);
  }
  tcp_stream.expires_never();
  co_return outcome;
}

// The server closed a kept-alive connection with no answer: the write or the first read fails
// with eof or a reset, and not one response byte came back.
bool closed_without_answer(const Outcome& outcome) {
  const auto& ec = outcome.ec;
  return !outcome.got_response_bytes &&
         (ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
          ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
          ec == asio::error::connection_aborted || ec == ssl::error::stream_truncated);
}

// Worth a second attempt on a fresh connection. A request the closed connection did not take
// whole cannot have reached the server as a request. One written whole may have, even if the
// close crossed it (the server may have read it, acted, and died before it answered): sent
// again only when a repeat does no more than the first.
bool may_send_again(const Outcome& outcome, bool idempotent) {
  return closed_without_answer(outcome) && (!outcome.written || idempotent);
}

using Message = bhttp::request<bhttp::string_body>;

Message make_message(const Origin& origin, ClientRequest request) {
  Message message;
  message.version(11);
  message.method_string(request.method);
  // The target goes below the base path: "/v3" + "/payments", "/v3" + "?a=1"; never empty.
  std::string target = origin.base_path;
  const char first = request.target.empty() ? '\0' : request.target.front();
  if (first != '/' && !(first == '?' && !target.empty())) {
    target += '/';
  }
  message.target(target + request.target);
  message.set(bhttp::field::host, origin.host_header);
  message.set(bhttp::field::user_agent, "topup-bot");
  for (const auto& [name, value] : request.headers) {
    message.set(name, value);
  }
  message.body() = std::move(request.body);
  message.prepare_payload();
  return message;
}

}  // namespace

struct Client::Impl {
  executor ex;
  Origin origin;
  std::chrono::milliseconds timeout;

  std::mutex mutex;  // guards what follows: set_ca_file need not run on the client's thread
  std::shared_ptr<ssl::context> tls_context;  // https only
  std::vector<std::unique_ptr<Connection>> idle;

  std::unique_ptr<Connection> take_idle() {
    std::lock_guard lock(mutex);
    while (!idle.empty()) {
      auto connection = std::move(idle.back());
      idle.pop_back();
      if (connection->looks_alive()) {
        return connection;
      }
    }
    return nullptr;
  }

  std::unique_ptr<Connection> make_connection() {
    std::lock_guard lock(mutex);
    return std::make_unique<Connection>(ex, tls_context);
  }

  void keep(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(mutex);
    // A connection made before the trusted certificates changed is not kept.
    if (idle.size() < kMaxIdleConnections && connection->tls_context == tls_context) {
      idle.push_back(std::move(connection));
    }
  }

  [[noreturn]] void fail(const Outcome& outcome) const {
    if (outcome.ec == beast::error::timeout) {
      throw ClientError("HTTP request to " + origin.origin + " timed out after " +
                        std::to_string(timeout.count()) + " ms (" + std::string(outcome.stage) +
                        ")");
    }
    throw ClientError("HTTP request to " + origin.origin + " failed while " +
                      std::string(outcome.stage) + ": " + outcome.ec.message());
  }
};

Client::Client(executor ex, std::string base_url, std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>()) {
  impl_->ex = std::move(ex);
  impl_->origin = parse_base_url(base_url);
  impl_->timeout = timeout;
  if (impl_->origin.tls) {
    impl_->tls_context = make_tls_context({});
  }
}

Client::~Client() = default;

void Client::set_ca_file(const std::string& path) {
  if (!impl_->origin.tls) {
    throw std::invalid_argument("a CA file applies to https only; this client speaks plain http");
  }
  auto context = make_tls_context(path);
  std::lock_guard lock(impl_->mutex);
  impl_->tls_context = std::move(context);
  impl_->idle.clear();
}

awaitable<ClientResponse> Client::request(ClientRequest request) {
  auto self = impl_;  // the request keeps the client's state alive however long it takes
  const auto deadline = Clock::now() + self->timeout;
  const bool idempotent = request.idempotent || request.method == "GET" || request.method == "HEAD";
  const auto message = make_message(self->origin, std::move(request));

  auto reused = self->take_idle();
  if (reused) {
    auto on_reused = co_await attempt(self->origin, *reused, false, deadline, message);
    if (!on_reused.ec) {
      if (on_reused.reusable) {
        self->keep(std::move(reused));
      }
      co_return std::move(on_reused.response);
    }
    // Retried once on a fresh connection only when the server closed this kept-alive
    // connection without an answer, and the request cannot have reached it or may be sent twice.
    // A time-out, or a failure after the first response byte, is never retried: the server may
    // be acting on it.
    if (!may_send_again(on_reused, idempotent)) {
      self->fail(on_reused);
    }
  }
  auto fresh = self->make_connection();
  auto on_fresh = co_await attempt(self->origin, *fresh, true, deadline, message);
  if (on_fresh.ec) {
    self->fail(on_fresh);
  }
  if (on_fresh.reusable) {
    self->keep(std::move(fresh));
  }
  co_return std::move(on_fresh.response);
}

}  // namespace host::http
