#include "host/app/outbox_backlog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/account_store/pg_store.hpp"
#include "host/logger/logger.hpp"
#include "tests/support/postgres_fixture.hpp"
#include "tests/support/run.hpp"

namespace host::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using OutboxBacklogGaugeTest = testing_support::PostgresTest;

awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// The gauge reads the store on its own timer; while the store cannot be read, it keeps the
// figures read last (and says so once), and reads them anew once the store answers again.
TEST_F(OutboxBacklogGaugeTest, KeepsTheFiguresReadLastWhileTheStoreCannotBeRead) {
  Logger log;
  log.capture();
  asio::io_context io;
  auto store = testing_support::run(
      io, store::PgStore::open(server().uri(), log,
                               {.limits = {.call_timeout = 300ms, .connect_timeout = 300ms}}));
  const auto credit = [&](std::string id) {
    return store->credit_payment({.user_id = 7,
                                  .amount = 100,
                                  .provider = "yoomoney",
                                  .provider_payment_id = std::move(id),
                                  .success_message = "+100"});
  };
  testing_support::run(io, credit("b-1"));
  OutboxBacklogGauge gauge(io.get_executor(), *store, log, 100ms);
  gauge.periodic().start();
  const auto until_pending = [&](std::int64_t pending) -> awaitable<bool> {
    for (int round = 0; round < 100; ++round) {
      if (gauge.last().pending == pending) {
        co_return true;
      }
      co_await pause(50ms);
    }
    co_return false;
  };
  EXPECT_TRUE(testing_support::run(io, until_pending(1)));
  const auto oldest = gauge.last().oldest_pending_ms;
  EXPECT_TRUE(oldest);

  server().freeze();
  testing_support::run(io, pause(1500ms));
  EXPECT_EQ(gauge.last().pending, 1);
  EXPECT_EQ(gauge.last().oldest_pending_ms, oldest);
  const auto lines = log.captured();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("The outbox's backlog cannot be read") !=
                                   std::string::npos;
                          }),
            1);
  server().thaw();

  bool credited = false;
  for (int attempt = 0; attempt < 50 && !credited; ++attempt) {
    try {
      testing_support::run(io, credit("b-2"));
      credited = true;
    } catch (const std::exception&) {
      testing_support::run(io, pause(100ms));
    }
  }
  EXPECT_TRUE(testing_support::run(io, until_pending(2)));
  gauge.periodic().stop();
  testing_support::run(io, gauge.periodic().stopped(5s));
}

}  // namespace
}  // namespace host::app
