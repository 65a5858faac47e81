// What a unit's deadline and its caller's cancellation do, on a slow server and on a frozen one.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/logger/logger.hpp"
#include "host/postgres/client.hpp"
#include "host/postgres/test_support.hpp"
#include "tests/support/postgres_fixture.hpp"

namespace host::postgres {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::cell;
using ::testing::HasSubstr;
using testing::run;

using DeadlineTest = testing_support::PostgresTest;

awaitable<void> pause(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

// Statements of this test still running on the server.
awaitable<std::string> sleeps_running(Pool& pool) {
  co_return cell(co_await pool.query(
      sql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(%' AND "
          "state = 'active' AND pid <> pg_backend_pid()")));
}

awaitable<void> until_no_sleep_runs(Pool& pool) {
  for (int attempt = 0; co_await sleeps_running(pool) != "0"; ++attempt) {
    if (attempt == 100) {
      throw std::runtime_error("the server still runs the statement nobody waits for");
    }
    co_await pause(20ms);
  }
}

// The caller is answered at once, and the server stops the statement (a cancel request), so that
// the connection serves the next caller: whether the deadline passed or the caller gave up.
TEST_F(DeadlineTest, AStatementNobodyWaitsForFailsAtOnceAndIsCancelledOnTheServer) {
  using namespace asio::experimental::awaitable_operators;
  const auto slow = sql("SELECT pg_sleep(30)");
  for (const bool caller_gives_up : {false, true}) {
    SCOPED_TRACE(caller_gives_up ? "the caller stops waiting" : "the deadline passes");
    Logger log;
    run([&](executor ex) -> awaitable<void> {
      Pool pool(ex, {.uri = server().uri(), .connections = 1, .connect = {.query_timeout = 300ms}},
                log);
      const auto pid = cell(co_await pool.query(sql("SELECT pg_backend_pid()")));
      const auto began = Clock::now();
      std::string failure;
      if (caller_gives_up) {
        const auto deadline = Clock::now() + 60s;
        const auto first = co_await (pool.query(slow, deadline) || pause(150ms));
        EXPECT_EQ(first.index(), 1u);
      } else {
        try {
          co_await pool.query(slow);
          ADD_FAILURE() << "a 30 s sleep was answered within its 300 ms";
        } catch (const Timeout& e) {
          EXPECT_TRUE(e.sent());
          failure = e.what();
        }
        EXPECT_THAT(failure, HasSubstr("no answer within 300 ms; the outcome is unknown"));
      }
      EXPECT_LT(Clock::now() - began, 10s) << "answered when the statement would have ended";
      co_await until_no_sleep_runs(pool);
      EXPECT_EQ(cell(co_await pool.query(sql("SELECT pg_backend_pid()"))), pid)
          << "the connection stayed open";
    });
  }
}

// One connection that runs one unit at a time, busy with a slow one: the next caller waits and is
// taken back, never sent, when its deadline passes; beyond the waiting list's cap a caller is
// refused at once; and the pool serves again once the slow unit has been answered.
TEST_F(DeadlineTest, CallersWaitingForRoomAreTakenBackOrRefusedWhenTheListIsFull) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Pool pool(ex,
              {.uri = server().uri(),
               .connections = 1,
               .connect = {.query_timeout = 10s, .pipeline_depth = 1},
               .max_waiting = 1},
              log);
    co_await pool.query(sql("SELECT 1"));
    std::vector<std::string> outcomes(3);
    std::vector<std::function<awaitable<void>()>> callers;
    const auto attempt = [&](std::size_t i, Query query, Deadline deadline) {
      return [&, i, query, deadline]() -> awaitable<void> {
        if (i > 0) {
          co_await pause(std::chrono::milliseconds(50 * i));  // in the order of the table
        }
        try {
          co_await pool.query(query, deadline);
          outcomes[i] = "answered";
        } catch (const Timeout& e) {
          outcomes[i] = e.sent() ? "timed out, sent" : "timed out, not sent";
        } catch (const Busy&) {
          outcomes[i] = "refused";
        }
      };
    };
    callers.push_back(attempt(0, sql("SELECT pg_sleep(1)"), std::nullopt));
    callers.push_back(attempt(1, sql("SELECT 2"), Clock::now() + 400ms));
    callers.push_back(attempt(2, sql("SELECT 3"), std::nullopt));
    co_await testing::together(std::move(callers));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"answered", "timed out, not sent", "refused"}));
    EXPECT_EQ(cell(co_await pool.query(sql("SELECT 4"))), "4");
  });
}

// A server that stops answering altogether (its processes stopped): the caller waits out one
// deadline; the connection, answering no cancel request either, is closed; the next callers are
// told at once that the server cannot be reached, instead of each waiting out its deadline; and
// once the server runs again the pool serves without being made anew.
TEST_F(DeadlineTest, AFrozenServerCostsADeadlineThenCallersAreToldAtOnceUntilItRunsAgain) {
  Logger log;
  run(
      [&](executor ex) -> awaitable<void> {
        Pool pool(
            ex,
            {.uri = server().uri(),
             .connections = 2,
             .connect = {.connect_timeout = 500ms, .query_timeout = 300ms, .cancel_grace = 200ms},
             .reconnect = {.first_delay = 50ms, .max_delay = 200ms}},
            log);
        const auto query = sql("SELECT 1");
        co_await pool.query(query);
        server().freeze();
        const auto began = Clock::now();
        EXPECT_THROW(co_await pool.query(query), Timeout);
        EXPECT_LT(Clock::now() - began, 5s) << "the deadline is 300 ms";

        // Closed for answering nothing: from then on callers are told at once.
        std::string told;
        for (int attempt = 0; told.empty(); ++attempt) {
          try {
            co_await pool.query(query);
          } catch (const ConnectionError& e) {
            told = e.what();
          } catch (const Timeout&) {
            if (attempt == 20) {
              throw;
            }
          }
        }
        EXPECT_THAT(told, HasSubstr("is unreachable"));
        const auto asked = Clock::now();
        EXPECT_THROW(co_await pool.query(query, asked + 30s), ConnectionError);
        EXPECT_LT(Clock::now() - asked, 5s) << "told at once, not after its 30 s deadline";

        server().thaw();
        for (int attempt = 0;; ++attempt) {
          try {
            EXPECT_EQ(cell(co_await pool.query(query)), "1");
            break;
          } catch (const Error&) {
            if (attempt == 100) {
              throw;
            }
          }
          co_await pause(50ms);
        }
      },
      60s);
}

}  // namespace
}  // namespace host::postgres
