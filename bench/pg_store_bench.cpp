// How a credit is best run on PostgreSQL: credits per second, and their latency, from `--callers`
// concurrent callers against a throw-away PostgreSQL 15 server with its default durability
// (fsync, synchronous_commit on). Ours is host::store::PgStore (the credit one statement, its
// parts in CTEs) with group commit or a transaction per credit, on few or many connections; the
// rival is the same credit as a short transaction of three statements sent in one round trip
// (insert the payment, whose duplicate fails the transaction and is then looked up; add to the
// balance; queue the message), on the same client. Two workloads: every report a new payment, and
// every payment reported three times at once (a provider's redeliveries). Users are drawn from
// 10,000. Each row is the median of `--runs` runs, each on emptied tables after a checkpoint.
// Prints a markdown table.
//
//   pg_store_bench [--duration 3] [--callers 64] [--runs 3]
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench/bench_args.hpp"
#include "bench/callers.hpp"
#include "host/account_store/pg_store.hpp"
#include "host/logger/logger.hpp"
#include "host/postgres/client.hpp"
#include "tests/support/postgres_server.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = host::postgres;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int64_t kUsers = 10'000;

// One credit of `payment`: true when it was credited now, false for a duplicate.
using Credit = std::function<host::awaitable<bool>(host::store::PaymentRecord)>;

struct Figures : bench::Figures {
  std::int64_t deadlocks = 0;  // the server's count for the run
};

// `callers` coroutines, each crediting one report after another; counted after `warmup`. With
// `copies` 3, callers take each payment three times in a row from a shared sequence, so that its
// reports arrive together.
host::awaitable<bench::Figures> measure(const Credit& credit, int callers, int copies,
                                        Clock::duration warmup, Clock::duration duration,
                                        std::int64_t& next_report) {
  return bench::measure_callers(
      callers, warmup, duration, [&credit, &next_report, copies]() -> host::awaitable<void> {
        const auto id = next_report++ / copies;
        host::store::PaymentRecord payment{
            .user_id = id % kUsers,
            .amount = 300,
            .provider = "yoomoney",
            .provider_payment_id = "op-" + std::to_string(id),
            .success_message = "Баланс пополнен на 300.0 ₽."};
        co_await credit(std::move(payment));
      });
}

// The rival: three statements, one round trip, one transaction; a duplicate fails its insert,
// which rolls the rest back, and is then looked up. Run again when its group was aborted.
const pg::Statement kInsertPayment(
    "bench_insert_payment",
    "INSERT INTO payments (tg_id, amount, provider, provider_payment_id) VALUES ($1, $2, $3, $4)");
const pg::Statement kAddToBalance(
    "bench_add_to_balance",
    "INSERT INTO accounts (tg_id, balance) VALUES ($1, $2) "
    "ON CONFLICT (tg_id) DO UPDATE SET balance = accounts.balance + excluded.balance");
const pg::Statement kQueueMessage(
    "bench_queue_message",
    "INSERT INTO outbox (chat_id, text, payment_id, created_ms) SELECT $1, $2, id, 0 "
    "FROM payments WHERE provider = $3 AND provider_payment_id = $4");
const pg::Statement kFindPayment(
    "bench_find_payment",
    "SELECT tg_id, amount FROM payments WHERE provider = $1 AND provider_payment_id = $2");

// Under group commit a unit shares its group's fate: one duplicate's failing insert aborts the
// others, which run again, as does the victim of a deadlock. The other failures are returned.
host::awaitable<std::exception_ptr> attempt(pg::Pool& pool,
                                            const std::vector<pg::Query>& statements) {
  for (;;) {
    try {
      co_await pool.transaction(statements);
      co_return nullptr;
    } catch (const pg::Aborted&) {
    } catch (const pg::Error& error) {
      if (error.sqlstate() != "40P01") {
        co_return std::current_exception();
      }
    }
  }
}

host::awaitable<bool> three_statements(pg::Pool& pool, host::store::PaymentRecord payment) {
  const std::int64_t kopecks = 30'000;
  std::vector<pg::Query> statements;
  statements.push_back(
      kInsertPayment(payment.user_id, kopecks, payment.provider, payment.provider_payment_id));
  statements.push_back(kAddToBalance(payment.user_id, kopecks));
  statements.push_back(kQueueMessage(payment.user_id, *payment.success_message, payment.provider,
                                     payment.provider_payment_id));
  auto failure = co_await attempt(pool, statements);
  if (!failure) {
    co_return true;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const pg::Error& error) {
    if (error.sqlstate() != "23505") {
      throw;
    }
  }
  std::vector<pg::Query> lookup;
  lookup.push_back(kFindPayment(payment.provider, payment.provider_payment_id));
  failure = co_await attempt(pool, lookup);
  if (failure) {
    std::rethrow_exception(failure);
  }
  co_return false;
}

// The deadlocks the server has broken in this database so far.
host::awaitable<std::int64_t> deadlocks(pg::Pool& pool) {
  const auto found = co_await pool.query(
      pg::sql("SELECT deadlocks FROM pg_stat_database WHERE datname = current_database()"));
  co_return std::stoll(found.rows.at(0).at(0).value_or("0"));
}

struct Contender {
  std::string name;
  bool ours;
  std::size_t connections;
  bool group_commit;
};

int run(int argc, char** argv) {
  const auto chosen = bench::caller_runs(argc, argv);
  const auto [duration, callers, runs] = chosen;

  testing_support::PostgresServer server(
      {.durable = true, .settings = {"max_connections = " + std::to_string(callers + 20)}});
  host::Logger log(host::LogLevel::warning);

  const auto many = static_cast<std::size_t>(callers);
  const std::vector<Contender> contenders = {
      {"ours, group commit", true, 1, true},
      {"ours, group commit", true, 2, true},
      {"ours, group commit", true, 4, true},
      {"ours, group commit", true, 8, true},
      {"ours, a transaction each, pipelined", true, 4, false},
      {"ours, a transaction each", true, many, false},
      {"three statements, group commit", false, 2, true},
      {"three statements, a transaction each, pipelined", false, 4, false},
      {"three statements, a transaction each", false, many, false},
  };
  const std::vector<std::pair<std::string, int>> workloads = {{"new payments", 1},
                                                              {"each reported 3 times", 3}};

  asio::io_context io;
  std::string settings;
  std::vector<std::string> rows;
  asio::co_spawn(
      io,
      [&]() -> host::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::int64_t next_report = 0;
        // Makes the tables.
        (void)co_await host::store::PgStore::open(server.uri(), log);
        pg::Pool setup(ex, {.uri = server.uri(), .connections = 1}, log);
        const auto shown = co_await setup.query(
            pg::sql("SELECT current_setting('fsync') || ', synchronous_commit ' || "
                    "current_setting('synchronous_commit') || ', deadlock_timeout ' || "
                    "current_setting('deadlock_timeout')"));
        settings = shown.rows.at(0).at(0).value_or("");
        for (const auto& [workload, copies] : workloads) {
          for (const auto& contender : contenders) {
            std::vector<Figures> results;
            for (int run = 0; run < runs; ++run) {
              co_await setup.query(pg::sql("TRUNCATE payments, accounts, outbox"));
              co_await setup.query(pg::sql("CHECKPOINT"));
              std::unique_ptr<host::store::PgStore> store;
              std::unique_ptr<pg::Pool> pool;
              Credit credit;
              if (contender.ours) {
                store = co_await host::store::PgStore::open(
                    server.uri(), log,
                    {.connections = contender.connections, .group_commit = contender.group_commit});
                credit = [&store](host::store::PaymentRecord payment) {
                  return store->credit_payment(std::move(payment));
                };
              } else {
                pool = std::make_unique<pg::Pool>(
                    ex,
                    pg::PoolSettings{.uri = server.uri(),
                                     .connections = contender.connections,
                                     .connect = {.group_commit = contender.group_commit}},
                    log);
                while (pool->open_connections() < contender.connections) {
                  co_await bench::pause(10ms);
                }
                credit = [&pool](host::store::PaymentRecord payment) {
                  return three_statements(*pool, std::move(payment));
                };
              }
              const auto before = co_await deadlocks(setup);
              const auto measured =
                  co_await measure(credit, callers, copies, 500ms, duration, next_report);
              Figures figures{measured};
              // A server process reports its counts when it ends, at the latest.
              store.reset();
              pool.reset();
              co_await bench::pause(300ms);
              figures.deadlocks = co_await deadlocks(setup) - before;
              results.push_back(figures);
            }
            const auto figures = bench::median_by_rate(std::move(results));
            char line[256];
            std::snprintf(line, sizeof(line),
                          "| %s | %s | %zu | %.0f | %.2f | %.2f | %.0f | %lld |", workload.c_str(),
                          contender.name.c_str(), contender.connections, figures.per_second,
                          figures.p50_ms, figures.p99_ms, figures.max_ms,
                          static_cast<long long>(figures.deadlocks));
            rows.emplace_back(line);
          }
        }
      },
      [](std::exception_ptr error) {
        if (error) {
          std::rethrow_exception(error);
        }
      });
  io.run();

  bench::print_table(
      settings, chosen,
      "workload | contender | connections | reports/s | p50 ms | p99 ms | max ms | deadlocks",
      rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::main_of("pg_store_bench", run, argc, argv);
}
