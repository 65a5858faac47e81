// slow_yookassa: the YooKassa API emulator on loopback, answering every request after a delay,
// with payments made ready for the benchmark: each one succeeded and paid, for its own user.
//
//   slow_yookassa [--listen 127.0.0.1:0] [--shop-id 4100] [--delay-ms 2000] [--payments 0]
//                 [--first-user 8000000000] [--ids-file FILE] [--port-file FILE]
//
// The secret key comes from YOOKASSA_SECRET_KEY. The payments are made (without the delay)
// before the delay is set; their ids go to --ids-file, one a line. Then it writes the port to
// --port-file, prints "slow_yookassa ready on 127.0.0.1:PORT" and serves until SIGINT or SIGTERM.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>

#include "bench/bench_args.hpp"
#include "host/http/server.hpp"
#include "host/logger/logger.hpp"
#include "host/yookassa/client.hpp"
#include "host/yookassa/emulator.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace yookassa = host::yookassa;

constexpr std::int64_t kMaxPayments = 100'000;
constexpr std::int64_t kMaxDelayMs = 60'000;

// Makes the payments through the API, as the bot would, and marks each succeeded and paid.
host::awaitable<std::vector<std::string>> make_payments(yookassa::ApiClient& api,
                                                        yookassa::Emulator& emulator,
                                                        std::int64_t count,
                                                        std::int64_t first_user) {
  std::vector<std::string> ids;
  for (std::int64_t i = 0; i < count; ++i) {
    json::object request{{"amount", {{"value", "300.00"}, {"currency", "RUB"}}},
                         {"capture", true},
                         {"description", "benchmark payment"},
                         {"metadata", {{"user_id", first_user + i}}}};
    const auto payment = co_await api.create(std::move(request), "bench-" + std::to_string(i));
    const auto id = std::string(payment.at("id").as_string());
    emulator.set_status(id, "succeeded", true);
    ids.push_back(id);
  }
  co_return ids;
}

int run(int argc, char** argv) {
  const bench::Args args(argc, argv,
                         {"--listen", "--shop-id", "--delay-ms", "--payments", "--first-user",
                          "--ids-file", "--port-file"});
  const char* secret = std::getenv("YOOKASSA_SECRET_KEY");
  if (secret == nullptr || *secret == '\0') {
    throw std::invalid_argument("set YOOKASSA_SECRET_KEY to the secret the bot is given");
  }
  const auto delay = args.integer("--delay-ms", 2000);
  const auto count = args.integer("--payments", 0);
  if (delay < 0 || delay > kMaxDelayMs || count < 0 || count > kMaxPayments) {
    throw std::invalid_argument("--delay-ms is 0 to 60000 and --payments 0 to 100000");
  }
  const yookassa::Configuration credentials{.account_id = args.text("--shop-id", "4100"),
                                            .secret_key = secret};

  asio::io_context io;
  host::Logger log(host::LogLevel::warning);
  host::http::Server server(
      io.get_executor(), {.listen = args.text("--listen", "127.0.0.1:0"), .max_connections = 8192},
      log);
  yookassa::Emulator emulator(
      {.account_id = credentials.account_id, .secret_key = credentials.secret_key});
  emulator.mount(server, "");
  server.start();
  const auto port = server.local_endpoint().port();

  yookassa::ApiClient api(io.get_executor(), credentials,
                          "http://127.0.0.1:" + std::to_string(port));
  std::exception_ptr failure;
  asio::co_spawn(io,
                 make_payments(api, emulator, count, args.integer("--first-user", 8'000'000'000)),
                 [&](std::exception_ptr error, std::vector<std::string> ids) {
                   if (error) {
                     failure = error;
                     io.stop();
                     return;
                   }
                   if (const auto file = args.text("--ids-file", ""); !file.empty()) {
                     std::ofstream out(file);
                     for (const auto& id : ids) {
                       out << id << "\n";
                     }
                   }
                   emulator.set_delay(std::chrono::milliseconds(delay));
                   if (const auto file = args.text("--port-file", ""); !file.empty()) {
                     std::ofstream(file) << port << "\n";
                   }
                   std::cout << "slow_yookassa ready on 127.0.0.1:" << port << std::endl;
                 });

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (!error) {
      // Requests held in the delay are cut off: the benchmark is over.
      server.stop();
      io.stop();
    }
  });
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::main_of("slow_yookassa", run, argc, argv);
}
