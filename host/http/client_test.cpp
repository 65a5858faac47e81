#include "host/http/client.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "host/http/server.hpp"
#include "host/logger/logger.hpp"
#include "tests/support/http_requests.hpp"
#include "tests/support/run.hpp"

namespace host::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::call;
using testing_support::get;
using testing_support::run;

// Failures come back as the first element of a tuple instead of an exception, so a server loop can
// end quietly on any I/O error.
constexpr auto as_value = asio::as_tuple(asio::use_awaitable);

// Returns a copy of the first field with this name, or nullopt when there is none. The comparison
// is case-sensitive, so `name` must be spelled as the server sent it.
std::optional<std::string> header(const ClientResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

// The request as the handler saw it, sent back as the body.
Handler echo() {
  // The headers are listed in a fixed order, with "-" for a missing one, so a test can compare the
  // whole text. A blank line separates them from the request body.
  return [](const Request& request) -> awaitable<Response> {
    std::string seen = request.method() + " " + request.target();
    for (const auto* name : {"Host", "User-Agent", "X-Test", "Content-Type"}) {
      seen += "\n" + std::string(name) + ": " + std::string(request.header(name).value_or("-"));
    }
    co_return Response{.body = seen + "\n\n" + request.body(),
                       .content_type = "text/plain",
                       .headers = {{"X-Reply", "yes"}}};
  };
}

TEST(Client, GetAndPostRoundTrip) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, {.listen = "127.0.0.1:0"}, log);
    server.route("GET", "/api/items", echo());
    server.route("POST", "/api/items", echo());
    server.start();
    const auto port = std::to_string(server.local_endpoint().port());
    // The client strips the trailing slash of the base path: "/api/" and "/items?page=2" are sent
    // as "/api/items?page=2".
    Client client(ex, "http://127.0.0.1:" + port + "/api/", 2s);

    // Built as named variables, not inside the co_await (see tests/support/http_requests.hpp).
    ClientRequest listing{.target = "/items?page=2", .headers = {{"X-Test", "g"}}};
    const auto got = co_await client.request(std::move(listing));
    EXPECT_EQ(got.status, 200u);
    // Host carries the port because it is not 80, the default for http. Content-Type is "-"
    // because the client adds none of its own.
    EXPECT_EQ(got.body, "GET /api/items?page=2\nHost: 127.0.0.1:" + port +
                            "\nUser-Agent: topup-bot\nX-Test: g\nContent-Type: -\n\n");
    EXPECT_EQ(header(got, "X-Reply"), "yes");

    ClientRequest create{.method = "POST",
                         .target = "/items",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = R"({"amount":"100.00"})"};
    const auto posted = co_await client.request(std::move(create));
    EXPECT_EQ(posted.status, 200u);
    EXPECT_THAT(posted.body, HasSubstr("POST /api/items\n"));
    // Content-Type is the last header echoed, so this one match also covers the blank line and the
    // untouched JSON body.
    EXPECT_THAT(posted.body,
                HasSubstr("Content-Type: application/json\n\n{\"amount\":\"100.00\"}"));

    // Not an error: the caller reads the status.
    EXPECT_EQ((co_await client.request(get("/missing"))).status, 404u);
    server.stop();
    co_await server.drain(2s);
  });
}

TEST(Client, ManyConcurrentRequests) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Server server(ex, {.listen = "127.0.0.1:0"}, log);
    server.route("POST", "/echo", [](const Request& request) -> awaitable<Response> {
      co_return Response{.body = request.body()};
    });
    server.start();
    Client client(ex, "http://127.0.0.1:" + std::to_string(server.local_endpoint().port()), 2s);
    // Below the client's limit of 64 idle connections, so the limit closes none of them even if
    // every request opened its own.
    constexpr int kRequests = 40;
    int matched = 0;
    int finished = 0;
    // Used as a signal, not a clock: it never expires by itself, and the last request to finish
    // cancels it. The cancel cannot come before the wait below, because the loop does not suspend
    // and no response can be handled until this coroutine does.
    asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
    for (int i = 0; i < kRequests; ++i) {
      // `i` is captured by value because the loop moves on before the coroutine is done. The rest
      // may be references: this frame stays alive until all requests have finished.
      asio::co_spawn(
          ex,
          [&, i]() -> awaitable<void> {
            // Each request has its own text, so a response delivered to the wrong caller lowers
            // `matched`.
            const auto body = "request " + std::to_string(i);
            const auto response = co_await client.request(call("POST", "/echo", body));
            matched += response.body == body ? 1 : 0;
          },
          [&](std::exception_ptr) {
            // Runs for a request that threw as well. A failure therefore shows as a low `matched`
            // count instead of leaving the wait below hanging.
            if (++finished == kRequests) {
              all_done.cancel();
            }
          });
    }
    co_await all_done.async_wait(as_value);
    EXPECT_EQ(matched, kRequests);
    server.stop();
    co_await server.drain(2s);
  });
}

// Answers requests with keep-alive, recording the target of each one it read; with
// `drop_second`, reads the second request on the connection whole and closes without an answer,
// as a server does that dies while it acts on it, or whose idle time-out ends the connection
// just as the request arrives.
awaitable<void> answer_plain(tcp::socket socket, bool drop_second, std::vector<std::string>& seen) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (int served = 0;; ++served) {
    bhttp::request<bhttp::string_body> request;
    if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, request, as_value); ec) {
      co_return;
    }
    seen.emplace_back(request.target());
    if (drop_second && served == 1) {
      co_return;
    }
    bhttp::response<bhttp::string_body> response{bhttp::status::ok, 11};
    response.body() = std::string(request.target());
    response.prepare_payload();
    if (auto [ec, n] = co_await bhttp::async_write(stream, response, as_value); ec) {
      co_return;
    }
  }
}

// Drops the second request on the first connection only.
awaitable<void> serve_dropping_once(tcp::acceptor& acceptor, int& accepted,
                                    std::vector<std::string>& seen) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_value);
    if (ec) {
      co_return;
    }
    ++accepted;
    asio::co_spawn(acceptor.get_executor(), answer_plain(std::move(socket), accepted == 1, seen),
                   asio::detached);
  }
}

// A kept-alive connection closes with no answer after the request was written whole: the server
// may have acted on it, so only a request that may be sent twice goes again, on a new connection.
TEST(Client, SendsAgainAfterACloseWithoutAnswerOnlyWhatMayBeSentTwice) {
  struct Case {
    std::string method;
    bool idempotent;
    bool sent_again;
  };
  const std::vector<Case> cases = {
      {"GET", false, true},
      {"POST", false, false},
      {"POST", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.idempotent ? " marked idempotent" : ""));
    run([&](executor ex) -> awaitable<void> {
      tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      int accepted = 0;
      std::vector<std::string> seen;
      asio::co_spawn(ex, serve_dropping_once(acceptor, accepted, seen), asio::detached);
      {
        Client client(ex, "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                      2s);
        EXPECT_EQ((co_await client.request(get("/one"))).body, "/one");
        ClientRequest second{.method = c.method, .target = "/two", .idempotent = c.idempotent};
        std::optional<std::string> answer;
        std::string error;
        try {
          answer = (co_await client.request(std::move(second))).body;
        } catch (const ClientError& e) {
          error = e.what();
        }
        if (c.sent_again) {
          EXPECT_EQ(answer, "/two");
          EXPECT_EQ(accepted, 2);
          EXPECT_THAT(seen, ::testing::ElementsAre("/one", "/two", "/two"));
        } else {
          EXPECT_EQ(answer, std::nullopt);
          EXPECT_THAT(error, HasSubstr("reading the response"));
          EXPECT_EQ(accepted, 1);
          EXPECT_THAT(seen, ::testing::ElementsAre("/one", "/two"));
        }
      }
      acceptor.close();
    });
  }
}

TEST(Client, StalledServerTimesOutWithoutNamingTargetOrHeaders) {
  run([&](executor ex) -> awaitable<void> {
    // Listening without ever accepting: the kernel completes the connection, nobody answers.
    tcp::acceptor stalled(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const auto origin = "http://127.0.0.1:" + std::to_string(stalled.local_endpoint().port());
    Client client(ex, origin, 300ms);
    // Both the target and the header value contain "SECRET", so one check below covers the two of
    // them.
    ClientRequest request{.target = "/botSECRET-TOKEN/getMe",
                          .headers = {{"Authorization", "Bearer HEADER-SECRET"}}};
    // Stays empty if the request does not throw, and then the first expectation below fails.
    std::string error;
    try {
      co_await client.request(std::move(request));
    } catch (const ClientError& e) {
      error = e.what();
    }
    // Connecting and sending succeed, so the 300 ms run out while the client waits for the
    // response.
    EXPECT_THAT(error, HasSubstr("timed out after 300 ms"));
    EXPECT_THAT(error, HasSubstr(origin));
    EXPECT_THAT(error, Not(HasSubstr("SECRET")));
    EXPECT_THAT(error, Not(HasSubstr("getMe")));
  });
}

TEST(Client, ConnectionRefusedNamesTheStep) {
  run([&](executor ex) -> awaitable<void> {
    tcp::acceptor closed(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Read before closing, while the socket still has an address. After the close nobody listens
    // on this port, so the connection is refused at once.
    const auto port = closed.local_endpoint().port();
    closed.close();
    Client client(ex, "http://127.0.0.1:" + std::to_string(port), 2s);
    std::string error;
    try {
      co_await client.request(get("/x"));
    } catch (const ClientError& e) {
      error = e.what();
    }
    EXPECT_THAT(error, HasSubstr("connecting"));
    EXPECT_THAT(error, HasSubstr("127.0.0.1:" + std::to_string(port)));
  });
}

TEST(Client, PlainHttpOnlyToLoopback) {
  asio::io_context io;
  for (const std::string url :
       {"http://127.0.0.1:8080", "http://127.9.9.9/x", "http://localhost", "http://LOCALHOST:1",
        "http://[::1]:8080/", "https://example.com", "https://10.0.0.1:8443/v3"}) {
    EXPECT_NO_THROW(Client(io.get_executor(), url, 1s)) << url;
  }
  for (const std::string url : {"http://example.com", "http://10.0.0.1:8080", "http://128.0.0.1",
                                "http://[::2]:80", "http://localhost.example.com"}) {
    try {
      Client(io.get_executor(), url, 1s);
      ADD_FAILURE() << url << " was accepted";
    } catch (const std::invalid_argument& e) {
      // The constructor throws the same type for every bad URL, so the text shows that the
      // loopback rule was the reason.
      EXPECT_THAT(e.what(), HasSubstr("loopback only")) << url;
    }
  }
  for (const std::string url : {"", "api.example.com", "ftp://example.com", "https://"}) {
    EXPECT_THROW(Client(io.get_executor(), url, 1s), std::invalid_argument) << url;
  }
}

// Self-signed certificates made for this run, and a Beast TLS server that answers with them.
class Https : public ::testing::Test {
 protected:
  // Runs once for all tests of the fixture, as each certificate costs an openssl process. A failed
  // ASSERT in `make_cert` returns from that function only, so the setup goes on to its next line.
  static void SetUpTestSuite() {
    std::string dir_template = (fs::temp_directory_path() / "topup-http-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and the real name can
    // be read from it only afterwards.
    ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
    dir_ = dir_template;
    make_cert("local", "DNS:localhost,IP:127.0.0.1");
    make_cert("other", "DNS:other.invalid");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Writes `name`.key and `name`.pem. The key is left unencrypted so that the server loads it
  // without a passphrase. Both arguments go into a shell command unquoted, so they must hold no
  // spaces or shell characters.
  static void make_cert(const std::string& name, const std::string& alt_names) {
    const auto base = (dir_ / name).string();
    const auto command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
        "/CN=" +
        name + " -addext subjectAltName=" + alt_names + " -keyout " + base + ".key -out " + base +
        ".pem 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // The certificate is self-signed, so the same file serves as the server's chain and as the
  // client's CA file.
  static std::string cert(const std::string& name) { return (dir_ / (name + ".pem")).string(); }

  // Serves every connection until `acceptor` closes. Counts accepted connections.
  static awaitable<void> serve_tls(tcp::acceptor& acceptor, ssl::context& context, int& accepted) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_value);
      if (ec) {
        co_return;
      }
      // Counted before the handshake, so a connection whose handshake fails is included.
      ++accepted;
      asio::co_spawn(acceptor.get_executor(), serve_tls_connection(std::move(socket), context),
                     asio::detached);
    }
  }

  // TLS handshake, then keep-alive requests answered with their target.
  static awaitable<void> serve_tls_connection(tcp::socket socket, ssl::context& context) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), context);
    // Set once and not renewed: the handshake and all requests on this connection share these 2
    // seconds, after which a pending read fails and the coroutine ends.
    beast::get_lowest_layer(stream).expires_after(2s);
    // A client that refuses the certificate breaks off here, before any request is read.
    if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, as_value); ec) {
      co_return;
    }
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> request;
      if (auto [ec, n] = co_await bhttp::async_read(stream, buffer, request, as_value); ec) {
        co_return;
      }
      bhttp::response<bhttp::string_body> response{bhttp::status::ok, 11};
      response.body() = "tls " + std::string(request.target());
      // Follows the request's wish, since the client reuses a connection only if the response
      // allows it.
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      if (auto [ec, n] = co_await bhttp::async_write(stream, response, as_value); ec) {
        co_return;
      }
    }
  }

  // Runs `body` against a TLS server that presents the certificate `name`.
  static void with_tls_server(
      const std::string& name,
      const std::function<awaitable<void>(executor, std::string, int&)>& body) {
    // Declared outside the coroutine because the server coroutines hold it by reference and their
    // SSL streams are built from it.
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file(cert(name));
    context.use_private_key_file((dir_ / (name + ".key")).string(), ssl::context::pem);
    run([&](executor ex) -> awaitable<void> {
      tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
      int accepted = 0;
      asio::co_spawn(ex, serve_tls(acceptor, context, accepted), asio::detached);
      const auto url = "https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
      co_await body(ex, url, accepted);
      // Ends the accept loop of `serve_tls`; reached once `body` has finished.
      acceptor.close();
    });
  }

  static fs::path dir_;
};

fs::path Https::dir_;

TEST_F(Https, RoundTripWithTheTrustedCertificate) {
  with_tls_server("local", [](executor ex, std::string url, int& accepted) -> awaitable<void> {
    Client client(ex, url + "/v3", 2s);
    client.set_ca_file(cert("local"));
    const auto first = co_await client.request(get("/payments"));
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, "tls /v3/payments");
    EXPECT_EQ((co_await client.request(get("/payments/2"))).body, "tls /v3/payments/2");
    EXPECT_EQ(accepted, 1);  // the second request reused the connection
  });
}

TEST_F(Https, UntrustedCertificateIsRefused) {
  // Not in the system's store.
  with_tls_server("local", [](executor ex, std::string url, int&) -> awaitable<void> {
    // No CA file is set, so the client keeps the system's certificates, and the self-signed one
    // fails verification.
    Client client(ex, url, 2s);
    std::string error;
    try {
      co_await client.request(get("/payments"));
    } catch (const ClientError& e) {
      error = e.what();
    }
    EXPECT_THAT(error, HasSubstr("TLS handshake"));
    EXPECT_THAT(error, HasSubstr("certificate verify failed"));
    EXPECT_THAT(error, Not(HasSubstr("payments")));
  });
  // Trusted, but made out to another name.
  with_tls_server("other", [](executor ex, std::string url, int&) -> awaitable<void> {
    Client client(ex, url, 2s);
    // This rules out missing trust as the cause: only the name check is left to fail, because the
    // certificate lists other.invalid and the client connects to 127.0.0.1.
    client.set_ca_file(cert("other"));
    EXPECT_THROW(co_await client.request(get("/payments")), ClientError);
  });
}

TEST(Client, CaFileMustLoad) {
  asio::io_context io;
  Client client(io.get_executor(), "https://127.0.0.1:1", 1s);
  // Fails while loading the file. The plain http client below throws the same type for another
  // reason: it rejects a CA file before it looks at the path.
  EXPECT_THROW(client.set_ca_file("/nonexistent/ca.pem"), std::invalid_argument);
  Client plain(io.get_executor(), "http://127.0.0.1:1", 1s);
  EXPECT_THROW(plain.set_ca_file("/nonexistent/ca.pem"), std::invalid_argument);
}

}  // namespace
}  // namespace host::http
