#include "host/postgres/client.hpp"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "host/logger/logger.hpp"
#include "host/postgres/test_support.hpp"
#include "tests/support/postgres_fixture.hpp"

namespace host::postgres {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::cell;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run;
using testing::together;
using testing::TurnCounter;

class ConnectionTest : public testing_support::PostgresTest {
 protected:
  // The server's URI with another port: a proxy's, or one where nothing answers.
  std::string uri_via(std::uint16_t port) {
    return "postgresql://postgres:" + server().password() + "@127.0.0.1:" + std::to_string(port) +
           "/postgres";
  }
};

TEST_F(ConnectionTest, ConnectsAndAnswers) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    auto connection = co_await Connection::open(ex, server().uri(), log);
    EXPECT_TRUE(connection.is_open());
    EXPECT_GT(connection.backend_pid(), 0);
    const auto answer = co_await connection.query(sql("SELECT 6 * 7, current_database()"));
    EXPECT_EQ(cell(answer, 0, 0), "42");
    EXPECT_EQ(cell(answer, 0, 1), "postgres");
  });
}

// The sessions run without JIT (compiling a claim over a backlog took longer than running it) and
// with the statement_timeout they are given, and keep the options the URI gives, which win.
TEST_F(ConnectionTest, RunsWithoutJitAndWithItsStatementTimeoutUnlessTheUriSaysOtherwise) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    const ConnectOptions limits{.statement_timeout = 2500ms};
    const auto settings =
        sql("SELECT current_setting('jit'), current_setting('statement_timeout')");
    auto plain = co_await Connection::open(ex, server().uri(), log, limits);
    const auto own = co_await plain.query(settings);
    EXPECT_EQ(cell(own, 0, 0), "off");
    EXPECT_EQ(cell(own, 0, 1), "2500ms");
    auto tuned = co_await Connection::open(
        ex, server().uri() + "?options=-c%20statement_timeout%3D1234", log, limits);
    const auto given = co_await tuned.query(settings);
    EXPECT_EQ(cell(given, 0, 0), "off");
    EXPECT_EQ(cell(given, 0, 1), "1234ms");
  });
}

// How each way of failing to connect is reported: a ConnectionError naming where, and saying why,
// that never carries the password (nor does any log line).
TEST_F(ConnectionTest, ReportsWhyItCannotConnect) {
  // Nothing listens on a port that was just free.
  asio::io_context probe;
  asio::ip::tcp::acceptor closed(probe, {asio::ip::make_address("127.0.0.1"), 0});
  const auto refused_port = closed.local_endpoint().port();
  closed.close();

  struct Case {
    std::string name;
    std::function<std::string(std::uint16_t silent_port)> uri;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"wrong password",
       [&](std::uint16_t) {
         return "postgresql://postgres:wrong-password@127.0.0.1:" +
                std::to_string(server().port()) + "/postgres";
       },
       "password authentication failed for user \"postgres\""},
      {"nothing listening", [&](std::uint16_t) { return uri_via(refused_port); },
       "Connection refused"},
      {"a listener that never answers", [&](std::uint16_t port) { return uri_via(port); },
       "no answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logger log;
    log.capture();
    std::string error;
    run([&](executor ex) -> awaitable<void> {
      // Accepts connections (the kernel completes them) but never reads or writes.
      asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
      try {
        co_await Connection::open(ex, c.uri(silent.local_endpoint().port()), log,
                                  {.connect_timeout = 300ms});
        ADD_FAILURE() << "connected";
      } catch (const ConnectionError& e) {
        error = e.what();
      }
    });
    EXPECT_THAT(error, HasSubstr("cannot connect to PostgreSQL at 127.0.0.1:"));
    EXPECT_THAT(error, HasSubstr(c.expected));
    EXPECT_THAT(error, Not(HasSubstr(server().password())));
    for (const auto& line : log.captured()) {
      EXPECT_THAT(line, Not(HasSubstr(server().password())));
    }
  }
}

TEST(Connection, RefusesAnUnparsableUriWithoutQuotingIt) {
  Logger log;
  std::string error;
  run([&](executor ex) -> awaitable<void> {
    try {
      co_await Connection::open(ex, "postgresql://postgres:se%zzcret@127.0.0.1/x", log);
    } catch (const std::invalid_argument& e) {
      error = e.what();
    }
  });
  EXPECT_THAT(error, HasSubstr("the PostgreSQL connection URI cannot be parsed"));
  EXPECT_THAT(error, Not(HasSubstr("se%zzcret")));
}

TEST_F(ConnectionTest, RunsPreparedStatementsWithParametersAndNulls) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    auto connection = co_await Connection::open(ex, server().uri(), log);
    co_await connection.query(sql("CREATE TABLE notes (id bigint PRIMARY KEY, text text)"));
    const Statement add("add_note", "INSERT INTO notes VALUES ($1, $2)");
    const Statement get("get_note", "SELECT text, text IS NULL FROM notes WHERE id = $1");
    for (const auto& [id, text] : std::vector<std::pair<std::string, Value>>{
             {"1", "one"}, {"2", std::nullopt}, {"3", "it's \"quoted\"; DROP TABLE notes"}}) {
      const auto added = co_await connection.query(add(id, text));
      EXPECT_EQ(added.affected_rows, 1u);
      const auto got = co_await connection.query(get(id));
      EXPECT_EQ(got.rows.size(), 1u);
      EXPECT_EQ(got.rows.at(0).at(0), text);
      EXPECT_EQ(cell(got, 0, 1), text ? "f" : "t");
    }
    // Prepared once on the connection, however often they ran.
    const auto prepared =
        co_await connection.query(sql("SELECT name FROM pg_prepared_statements ORDER BY name"));
    EXPECT_EQ(prepared.rows.size(), 2u);
    EXPECT_EQ(cell(prepared, 0), "add_note");
    EXPECT_EQ(cell(prepared, 1), "get_note");
    const auto none = co_await connection.query(get("4"));
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(none.affected_rows, 0u);
    const auto removed = co_await connection.query(sql("DELETE FROM notes WHERE id > $1", "1"));
    EXPECT_EQ(removed.affected_rows, 2u);
  });
}

// libpq takes text parameters as C strings: a NUL byte would cut the value short without a word.
TEST_F(ConnectionTest, RefusesAParameterHoldingANulByteInsteadOfCuttingItShort) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    auto connection = co_await Connection::open(ex, server().uri(), log);
    co_await connection.query(sql("CREATE TABLE notes (id bigint PRIMARY KEY, text text)"));
    const Statement add("add_note", "INSERT INTO notes VALUES ($1, $2)");
    const std::string text("before\0after", 12);
    for (const bool prepared : {true, false}) {
      SCOPED_TRACE(prepared ? "prepared" : "unprepared");
      std::string refusal;
      try {
        if (prepared) {
          co_await connection.query(add("1", text));
        } else {
          co_await connection.query(sql("INSERT INTO notes VALUES ($1, $2)", "1", text));
        }
      } catch (const std::invalid_argument& e) {
        refusal = e.what();
      }
      EXPECT_THAT(refusal, HasSubstr("parameter $2 of "));
      EXPECT_THAT(refusal, HasSubstr("holds a NUL byte"));
    }
    const auto stored = co_await connection.query(sql("SELECT count(*) FROM notes"));
    EXPECT_EQ(cell(stored), "0");
  });
}

TEST_F(ConnectionTest, ReportsAServerErrorWithItsSqlstateAndStaysUsable) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    auto connection = co_await Connection::open(ex, server().uri(), log);
    co_await connection.query(
        sql("CREATE TABLE paid (provider text, id text, UNIQUE (provider, id))"));
    const Statement pay("pay", "INSERT INTO paid VALUES ($1, $2)");
    co_await connection.query(pay("yoomoney", "p-1"));
    try {
      co_await connection.query(pay("yoomoney", "p-1"));
      ADD_FAILURE() << "a second record for the same payment was accepted";
    } catch (const ConnectionError& e) {
      ADD_FAILURE() << "reported as a lost connection: " << e.what();
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlstate(), "23505");
      EXPECT_THAT(e.what(), HasSubstr("statement pay failed: duplicate key value"));
      EXPECT_THAT(e.what(), HasSubstr("(provider, id)=(yoomoney, p-1) already exists"));
    }
    try {
      co_await connection.query(sql("SELEC 1"));
      ADD_FAILURE() << "a syntax error was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlstate(), "42601");
    }
    // A statement that cannot be prepared: every caller that ran it, also those whose statement
    // went out behind the failing prepare, is told why, and a later caller too.
    const Statement broken("broken", "SELEC $1");
    std::vector<std::string> sqlstates;
    std::vector<std::function<awaitable<void>()>> callers;
    for (int i = 0; i < 4; ++i) {
      callers.push_back([&, i]() -> awaitable<void> {
        try {
          co_await connection.query(broken(i));
        } catch (const Error& e) {
          sqlstates.push_back(e.sqlstate());
          EXPECT_THAT(e.what(), HasSubstr("cannot prepare statement broken: syntax error"));
        }
      });
    }
    co_await together(std::move(callers));
    try {
      co_await connection.query(broken(5));
    } catch (const Error& e) {
      sqlstates.push_back(e.sqlstate());
    }
    EXPECT_EQ(sqlstates, std::vector<std::string>(5, "42601"));
    const auto count = co_await connection.query(sql("SELECT count(*) FROM paid"));
    EXPECT_EQ(cell(count), "1");
  });
}

TEST_F(ConnectionTest, RoutesServerNoticesToTheLog) {
  Logger log(LogLevel::debug);
  log.capture();
  run([&](executor ex) -> awaitable<void> {
    auto connection = co_await Connection::open(ex, server().uri(), log);
    co_await connection.query(sql("DO $$ BEGIN RAISE WARNING 'mind the gap'; END $$"));
    co_await connection.query(sql("DO $$ BEGIN RAISE NOTICE 'for the record'; END $$"));
    // What every start after the first says of the tables it makes if they are missing.
    for (int start = 0; start < 2; ++start) {
      co_await connection.query(sql("CREATE TABLE IF NOT EXISTS notice_test (x int)"));
    }
    co_await connection.query(sql("DROP TABLE notice_test"));
  });
  const auto where = "PostgreSQL at 127.0.0.1:" + std::to_string(server().port()) + "/postgres: ";
  EXPECT_THAT(log.captured(), ::testing::Contains("warning " + where + "WARNING:  mind the gap"));
  EXPECT_THAT(log.captured(), ::testing::Contains("info " + where + "NOTICE:  for the record"));
  EXPECT_THAT(log.captured(),
              ::testing::Contains("debug " + where +
                                  "NOTICE:  relation \"notice_test\" already exists, skipping"));
}

// Many callers at once on one connection, in plain text and over TLS: their statements go out
// without waiting for answers, and each caller gets its own answer, small or large.
class PipelineTest : public ConnectionTest, public ::testing::WithParamInterface<bool> {
 protected:
  testing_support::PostgresServer::Options options() const override { return {.tls = GetParam()}; }
};

INSTANTIATE_TEST_SUITE_P(Transports, PipelineTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

TEST_P(PipelineTest, AnswersManyCallersEachTheirOwn) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    TurnCounter proxy(ex, server().port());
    const bool tls = GetParam();
    auto connection = co_await Connection::open(
        ex, uri_via(proxy.port()) + (tls ? "?sslmode=require" : "?sslmode=disable"), log);
    const auto encrypted =
        co_await connection.query(sql("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"));
    EXPECT_EQ(cell(encrypted), tls ? "t" : "f");

    const Statement echo("echo", "SELECT $1::int, repeat('x', $2::int)");
    constexpr int kCallers = 1000;
    const int before = proxy.turns();
    std::vector<std::function<awaitable<void>()>> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.push_back([&, i]() -> awaitable<void> {
        // Some answers are larger than libpq's, OpenSSL's and the kernel's buffers.
        const int size = i % 100 == 0 ? 300'000 : 100;
        const auto got = co_await connection.query(echo(i, size));
        EXPECT_EQ(cell(got, 0, 0), std::to_string(i));
        EXPECT_EQ(cell(got, 0, 1).size(), static_cast<std::size_t>(size));
      });
    }
    co_await together(std::move(callers));
    // A client that waited for each answer would speak once per caller. This one speaks a few
    // times at most: libpq sends as its buffer fills, and the server may answer the first
    // statements before the last are out.
    EXPECT_LT(proxy.turns() - before, kCallers / 10);
  });
}

// Statements that commit together, sent at once: one round trip, one transaction, all or nothing.
TEST_F(ConnectionTest, RunsATransactionInOneRoundTrip) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    TurnCounter proxy(ex, server().port());
    auto connection = co_await Connection::open(ex, uri_via(proxy.port()), log);
    co_await connection.query(sql("CREATE TABLE balances (id int PRIMARY KEY, kopecks bigint)"));
    const Statement open_account("open_account", "INSERT INTO balances VALUES ($1, 0)");
    const Statement credit(
        "credit",
        "UPDATE balances SET kopecks = kopecks + $2 WHERE id = $1 RETURNING kopecks, "
        "txid_current()");

    for (const std::optional<Isolation> isolation :
         {std::optional<Isolation>(), std::optional(Isolation::serializable)}) {
      SCOPED_TRACE(isolation ? "with BEGIN and COMMIT" : "as an implicit transaction");
      const std::string id = isolation ? "2" : "1";
      std::vector<Query> statements{open_account(id), credit(id, "1000"), credit(id, "250")};
      const int before = proxy.turns();
      // Not a conditional expression: g++ 12.2 miscompiles co_await inside one.
      std::vector<Result> results;
      if (isolation) {
        results = co_await connection.transaction(std::move(statements), *isolation);
      } else {
        results = co_await connection.transaction(std::move(statements));
      }
      EXPECT_EQ(proxy.turns() - before, 1);
      EXPECT_EQ(results.size(), 3u);
      EXPECT_EQ(results[0].affected_rows, 1u);
      EXPECT_EQ(cell(results[1]), "1000");
      EXPECT_EQ(cell(results[2]), "1250");
      EXPECT_EQ(cell(results[1], 0, 1), cell(results[2], 0, 1)) << "not one transaction";

      // A failure in the middle rolls back what ran before it and skips the rest.
      std::vector<Query> failing{credit(id, "1"), open_account(id), credit(id, "2")};
      try {
        if (isolation) {
          co_await connection.transaction(std::move(failing), *isolation);
        } else {
          co_await connection.transaction(std::move(failing));
        }
        ADD_FAILURE() << "the duplicate account was accepted";
      } catch (const Error& e) {
        EXPECT_EQ(e.sqlstate(), "23505");
      }
      const auto balance =
          co_await connection.query(sql("SELECT kopecks FROM balances WHERE id = $1", id));
      EXPECT_EQ(cell(balance), "1250");
    }
  });
}

// A failed BEGIN ... COMMIT leaves the session inside the failed transaction; what callers queued
// behind it must not run there.
TEST_F(ConnectionTest, StatementsQueuedBehindAFailedExplicitTransactionRun) {
  Logger log;
  run([&](executor ex) -> awaitable<void> {
    auto connection = co_await Connection::open(ex, server().uri(), log);
    std::string failure;
    std::vector<std::string> answers;
    std::vector<std::function<awaitable<void>()>> callers;
    callers.push_back([&]() -> awaitable<void> {
      std::vector<Query> statements{sql("SELECT 1"), sql("SELECT 1 / 0"), sql("SELECT 2")};
      try {
        co_await connection.transaction(std::move(statements), Isolation::repeatable_read);
      } catch (const Error& e) {
        failure = e.sqlstate();
      }
    });
    for (int i = 0; i < 3; ++i) {
      callers.push_back([&, i]() -> awaitable<void> {
        try {
          const auto got = co_await connection.query(sql("SELECT $1::int", std::to_string(i)));
          answers.push_back(cell(got));
        } catch (const Error& e) {
          answers.push_back(std::string("failed: ") + e.what());
        }
      });
    }
    co_await together(std::move(callers));
    EXPECT_EQ(failure, "22012");
    EXPECT_THAT(answers, ::testing::UnorderedElementsAre("0", "1", "2"));
  });
}

}  // namespace
}  // namespace host::postgres
