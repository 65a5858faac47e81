// yookassa-emulator: the YooKassa API emulator on loopback, for the end-to-end tests. Serves the
// API under /v3 and a few control routes that let a test play the payer:
//   GET  /control/payments                          the payments created so far
//   POST /control/succeed?id=ID                     pays one and answers its notification body
//   POST /control/status?id=ID&status=S&paid=BOOL   moves one to any status
//   POST /control/add                               holds the JSON body as a payment
//   GET  /control/lookups                           the ids GET /v3/payments/{id} was asked for
// Prints "listening on 127.0.0.1:PORT" once ready and runs until SIGTERM or SIGINT.
#include <charconv>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>
#include <boost/url/pct_string_view.hpp>

#include "host/http/server.hpp"
#include "host/logger/logger.hpp"
#include "host/yookassa/emulator.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using host::awaitable;
using host::http::Request;
using host::http::Response;

struct Options {
  std::string port = "0";
  host::yookassa::EmulatorOptions emulator;
};

long to_milliseconds(std::string_view flag, std::string_view text) {
  long value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value < 0) {
    throw std::invalid_argument(std::string(flag) + " wants a whole number of milliseconds, not '" +
                                std::string(text) + "'");
  }
  return value;
}

Options parse_options(int argc, char** argv) {
  Options options;
  options.emulator.account_id = "100500";
  options.emulator.secret_key = "test_secret";
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      throw std::invalid_argument(std::string(flag) + " needs a value");
    }
    const std::string value = argv[++i];
    if (flag == "--port") {
      options.port = value;
    } else if (flag == "--shop-id") {
      options.emulator.account_id = value;
    } else if (flag == "--secret") {
      options.emulator.secret_key = value;
    } else if (flag == "--delay-ms") {
      options.emulator.delay = std::chrono::milliseconds(to_milliseconds(flag, value));
    } else if (flag == "--find-delay-ms") {
      options.emulator.find_delay = std::chrono::milliseconds(to_milliseconds(flag, value));
    } else if (flag == "--confirmation-base") {
      options.emulator.confirmation_url_base = value;
    } else {
      throw std::invalid_argument("unknown option " + std::string(flag) +
                                  " (known: --port --shop-id --secret --delay-ms --find-delay-ms "
                                  "--confirmation-base)");
    }
  }
  return options;
}

// One decoded query parameter of a request target; no value when it is absent.
std::optional<std::string> query_param(const Request& request, std::string_view name) {
  const std::string_view target = request.target();
  const auto question = target.find('?');
  if (question == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = target.substr(question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) {
      continue;
    }
    const std::string value(eq == std::string_view::npos ? std::string_view()
                                                         : pair.substr(eq + 1));
    const auto escaped = boost::urls::make_pct_string_view(value);
    if (!escaped) {
      throw std::invalid_argument("query parameter '" + std::string(name) + "' is badly escaped");
    }
    return escaped->decode();
  }
  return std::nullopt;
}

Response answer(unsigned status, const json::value& body) {
  return Response{
      .status = status, .body = json::serialize(body), .content_type = "application/json"};
}

Response refusal(unsigned status, std::string text) {
  return answer(status, json::object{{"error", std::move(text)}});
}

awaitable<Response> list_payments(const host::yookassa::Emulator& emulator) {
  json::array list;
  for (const auto& created : emulator.created()) {
    list.push_back(json::object{{"id", created.payment_id},
                                {"key", created.idempotency_key},
                                {"request", created.request}});
  }
  co_return answer(200, list);
}

// Sets a payment's status from the query; `succeed` pays it and answers its notification.
awaitable<Response> move_payment(host::yookassa::Emulator& emulator, const Request& request,
                                 bool succeed) {
  const auto id = query_param(request, "id");
  if (!id) {
    co_return refusal(400, "the id query parameter is missing");
  }
  if (!emulator.payment(*id)) {
    co_return refusal(404, "no payment " + *id);
  }
  if (succeed) {
    emulator.set_status(*id, "succeeded", true);
    co_return answer(200, emulator.notification(*id));
  }
  const auto status = query_param(request, "status");
  const auto paid = query_param(request, "paid").value_or("false");
  if (!status || (paid != "true" && paid != "false")) {
    co_return refusal(400, "status=S and paid=true|false are needed");
  }
  emulator.set_status(*id, *status, paid == "true");
  co_return answer(200, *emulator.payment(*id));
}

awaitable<Response> add_payment(host::yookassa::Emulator& emulator, const Request& request) {
  const auto body = request.json();
  if (!body.is_object()) {
    co_return refusal(400, "the body must be a payment object");
  }
  try {
    emulator.add(body.get_object());
  } catch (const std::invalid_argument& e) {
    co_return refusal(400, e.what());
  }
  co_return answer(200, body);
}

awaitable<Response> list_lookups(const host::yookassa::Emulator& emulator) {
  json::array ids;
  for (const auto& id : emulator.lookups()) {
    ids.emplace_back(id);
  }
  co_return answer(200, ids);
}

int serve(const Options& options) {
  asio::io_context io;
  host::Logger log(host::LogLevel::warning);
  host::http::Server server(io.get_executor(), {.listen = "127.0.0.1:" + options.port}, log);
  host::yookassa::Emulator emulator(options.emulator);
  emulator.mount(server, "/v3");
  server.route("GET", "/control/payments",
               [&emulator](const Request&) { return list_payments(emulator); });
  server.route("POST", "/control/succeed", [&emulator](const Request& request) {
    return move_payment(emulator, request, true);
  });
  server.route("POST", "/control/status", [&emulator](const Request& request) {
    return move_payment(emulator, request, false);
  });
  server.route("POST", "/control/add",
               [&emulator](const Request& request) { return add_payment(emulator, request); });
  server.route("GET", "/control/lookups",
               [&emulator](const Request&) { return list_lookups(emulator); });
  server.start();
  std::cout << "listening on 127.0.0.1:" << server.local_endpoint().port() << std::endl;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) {
      return;
    }
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          server.stop();
          co_await server.drain(std::chrono::seconds(2));
          io.stop();
        },
        asio::detached);
  });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return serve(parse_options(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "yookassa-emulator: " << e.what() << "\n";
    return 1;
  }
}
