#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include "host/logger/logger.hpp"
#include "host/postgres/client.hpp"
#include "host/postgres/test_support.hpp"
#include "tests/support/postgres_fixture.hpp"

namespace host::postgres {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::cell;
using ::testing::HasSubstr;
using testing::run;
using testing::together;

using PoolTest = testing_support::PostgresTest;

const Statement kInsert("insert_item",
                        "INSERT INTO items VALUES ($1) RETURNING id, txid_current()");

awaitable<void> make_items_table(Pool& pool) {
  co_await pool.query(sql("CREATE TABLE items (id int PRIMARY KEY)"));
}

TEST_F(PoolTest, AnswersManyCallersAtOnceInEachMode) {
  struct Case {
    std::string name;
    std::size_t connections;
    ConnectOptions connect;
    bool shares_transactions;
  };
  const std::vector<Case> cases = {
      {"pipelined on one connection", 1, {.pipeline_depth = 256}, false},
      {"one statement at a time on each of three", 3, {.pipeline_depth = 1}, false},
      {"group commit on two", 2, {.group_commit = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logger log;
    run([&](executor ex) -> awaitable<void> {
      Pool pool(ex, {.uri = server().uri(), .connections = c.connections, .connect = c.connect},
                log);
      co_await pool.query(sql("DROP TABLE IF EXISTS items"));
      co_await make_items_table(pool);
      constexpr int kCallers = 300;
      std::set<std::string> transactions;
      std::vector<std::function<awaitable<void>()>> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.push_back([&, i]() -> awaitable<void> {
          const auto got = co_await pool.query(kInsert(std::to_string(i)));
          EXPECT_EQ(cell(got, 0, 0), std::to_string(i));
          transactions.insert(cell(got, 0, 1));
        });
      }
      co_await together(std::move(callers));
      const auto count = co_await pool.query(sql("SELECT count(*) FROM items"));
      EXPECT_EQ(cell(count), "300");
      if (c.shares_transactions) {
        EXPECT_LT(transactions.size(), static_cast<std::size_t>(kCallers / 10));
      } else {
        EXPECT_EQ(transactions.size(), static_cast<std::size_t>(kCallers));
      }
    });
  }
}

// Three callers at once, the middle one failing. Each unit alone: only it fails. Sharing one
// transaction: the others are not committed either, and each is told so.
TEST_F(PoolTest, AFailingCallerTakesOnlyItsOwnTransactionDown) {
  struct Case {
    bool group_commit;
    std::vector<std::string> outcomes;  // of the callers inserting 1, 0 (taken), 2
    std::string rows;
  };
  const std::vector<Case> cases = {
      {false, {"ok", "23505", "ok"}, "0,1,2"},
      {true,
       {"Aborted: rolled back by a later error", "23505",
        "Aborted: not run, aborted by an earlier error"},
       "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group_commit ? "group commit" : "a transaction each");
    Logger log;
    run([&](executor ex) -> awaitable<void> {
      Pool pool(
          ex,
          {.uri = server().uri(), .connections = 1, .connect = {.group_commit = c.group_commit}},
          log);
      co_await pool.query(sql("DROP TABLE IF EXISTS items"));
      co_await make_items_table(pool);
      co_await pool.query(kInsert("0"));
      std::vector<std::string> outcomes(3);
      std::vector<std::function<awaitable<void>()>> callers;
      const std::vector<std::string> ids{"1", "0", "2"};
      for (std::size_t i = 0; i < ids.size(); ++i) {
        callers.push_back([&, i]() -> awaitable<void> {
          try {
            co_await pool.query(kInsert(ids[i]));
            outcomes[i] = "ok";
          } catch (const Aborted& e) {
            const std::string what = e.what();
            outcomes[i] = "Aborted: " + what.substr(what.find(' ') + 1,
                                                    what.find(" in the") - what.find(' ') - 1);
            EXPECT_THAT(what, HasSubstr("duplicate key value"));
          } catch (const Error& e) {
            outcomes[i] = e.sqlstate();
          }
        });
      }
      co_await together(std::move(callers));
      EXPECT_EQ(outcomes, c.outcomes);
      const auto rows =
          co_await pool.query(sql("SELECT string_agg(id::text, ',' ORDER BY id) FROM items"));
      EXPECT_EQ(cell(rows), c.rows);
    });
  }
}

TEST_F(PoolTest, ReconnectsAfterTheServerRestarts) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    Pool pool(ex,
              {.uri = server().uri(),
               .connections = 2,
               .reconnect = {.first_delay = 20ms, .max_delay = 100ms, .stable_after = 10ms}},
              log);
    const auto query = sql("SELECT pg_backend_pid()");
    const auto first_pid = cell(co_await pool.query(query));
    asio::steady_timer pause(ex);
    auto both_open = [&]() -> awaitable<void> {
      while (pool.open_connections() < 2) {
        pause.expires_after(20ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    };
    // Asked until the pool has found the server again: while it waits to reconnect it tells its
    // callers at once.
    auto query_once_up = [&]() -> awaitable<Result> {
      for (int attempt = 0;; ++attempt) {
        try {
          co_return co_await pool.query(query);
        } catch (const ConnectionError&) {
          if (attempt == 100) {
            throw;
          }
        }
        pause.expires_after(20ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    };

    // Restarted while the pool is idle: its connections are gone, and it connects again. Should
    // it notice while the server is still stopping, its first try to reconnect fails.
    server().stop();
    server().start();
    const auto after_restart = co_await query_once_up();
    EXPECT_NE(cell(after_restart), first_pid);

    // Down: callers are told at once, naming the server. Which connection failed last decides the
    // reason (refused, or closed by a server shutting down), so the reason itself is not checked.
    server().stop();
    try {
      co_await pool.query(query);
      ADD_FAILURE() << "answered with the server down";
    } catch (const ConnectionError& e) {
      EXPECT_THAT(e.what(), HasSubstr("PostgreSQL at 127.0.0.1:" + std::to_string(server().port()) +
                                      "/postgres is unreachable"));
    }

    // Up again: the pool finds it on its next try.
    server().start();
    co_await query_once_up();
    co_await both_open();
  });
}

// A session-level advisory lock, as a leader lock: held by one connection, refused to another,
// and freed when the holder's connection ends, however it ends.
TEST_F(PoolTest, AdvisoryLockIsHeldByOneConnectionUntilItEnds) {
  const auto try_lock = sql("SELECT pg_try_advisory_lock(4242)");
  for (const bool server_ends_it : {true, false}) {
    SCOPED_TRACE(server_ends_it ? "the server ends the holder's session" : "the holder closes");
    Logger log;
    run([&](executor ex) -> awaitable<void> {
      Pool pool(ex, {.uri = server().uri(), .connections = 1}, log);
      auto holder = co_await pool.hold();
      auto other = co_await pool.hold();
      const auto taken = co_await holder.query(try_lock);
      const auto refused = co_await other.query(try_lock);
      const auto refused_to_pool = co_await pool.query(try_lock);
      EXPECT_EQ(cell(taken), "t");
      EXPECT_EQ(cell(refused), "f");
      EXPECT_EQ(cell(refused_to_pool), "f");
      if (server_ends_it) {
        const auto pid = std::to_string(holder.backend_pid());
        co_await pool.query(sql("SELECT pg_terminate_backend($1)", pid));
        co_await holder.lost();
        EXPECT_FALSE(holder.is_open());
        try {
          co_await holder.query(try_lock);
          ADD_FAILURE() << "a lost connection answered";
        } catch (const ConnectionError& e) {
          EXPECT_THAT(e.what(), HasSubstr("not sent"));
        }
      } else {
        holder.close();
      }
      // The server frees the lock as it ends the session, a moment after the client sees it go.
      asio::steady_timer pause(ex);
      for (int attempt = 0; cell(co_await other.query(try_lock)) != "t"; ++attempt) {
        if (attempt == 250) {
          throw std::runtime_error("the lock was never freed");
        }
        pause.expires_after(20ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
    });
  }
}

}  // namespace
}  // namespace host::postgres
