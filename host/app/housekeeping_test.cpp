#include "host/app/housekeeping.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/dialogue_storage/sqlite_storage.hpp"
#include "host/logger/logger.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A stale dialogue is removed by the timer's pass, with no request touching the storage; a stop
// ends the loop at once, however long its interval.
TEST(Housekeeping, RemovesStaleDialoguesOnItsOwnTimerAndStopsAtOnce) {
  testing_support::TempDatabase file;
  dialogue::SqliteStorage storage(file.path(), {.forget_after = 200ms});
  Logger log;
  asio::io_context io;
  testing_support::run(io, storage.set_state({1, 1}, "A:step"));
  auto housekeeping = dialogue_housekeeping(io.get_executor(), storage, log, 100ms);
  housekeeping->start();
  const bool removed = testing_support::run(io, [&]() -> awaitable<bool> {
    asio::steady_timer pause(io);
    for (int round = 0; round < 100; ++round) {
      if (!co_await storage.get_state({1, 1})) {
        co_return true;
      }
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return false;
  });
  EXPECT_TRUE(removed) << "the stale dialogue is still there after 2 s";

  auto idle = dialogue_housekeeping(io.get_executor(), storage, log, std::chrono::hours(1));
  idle->start();
  idle->stop();
  housekeeping->stop();
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped()) << "a loop still waits on its timer";
}

}  // namespace
}  // namespace host::app
