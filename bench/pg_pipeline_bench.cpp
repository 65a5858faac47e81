// Whether pipelining beats a pool: statements per second, and their latency, from `--callers`
// concurrent callers against a throw-away PostgreSQL 15 server with its default durability
// (fsync, synchronous_commit on). Each statement is its own implicit transaction (unless the
// contender is group commit, which shares one among the statements queued together), sent
// through host::postgres on one event-loop thread, as the bot would. Each row is the median of
// `--runs` runs, each on an emptied table after a checkpoint. Prints a markdown table.
//
//   pg_pipeline_bench [--duration 3] [--callers 64] [--runs 3]
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "bench/bench_args.hpp"
#include "bench/callers.hpp"
#include "host/logger/logger.hpp"
#include "host/postgres/client.hpp"
#include "tests/support/postgres_server.hpp"

namespace {

namespace asio = boost::asio;
namespace pg = host::postgres;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Contender {
  std::string name;
  std::size_t connections;
  pg::ConnectOptions connect;
};

struct Workload {
  std::string name;
  pg::Statement statement;
};

// `callers` coroutines, each running one statement after another; counted after `warmup`.
host::awaitable<bench::Figures> measure(pg::Pool& pool, const pg::Statement& statement, int callers,
                                        Clock::duration warmup, Clock::duration duration,
                                        std::int64_t& next_id) {
  return bench::measure_callers(callers, warmup, duration,
                                [&pool, &statement, &next_id]() -> host::awaitable<void> {
                                  const auto id = next_id++;
                                  co_await pool.query(statement(id % 10'000, id));
                                });
}

int run(int argc, char** argv) {
  const auto chosen = bench::caller_runs(argc, argv);
  const auto [duration, callers, runs] = chosen;

  // Room for a pool with a connection per caller, and the setup's own.
  testing_support::PostgresServer server(
      {.durable = true, .settings = {"max_connections = " + std::to_string(callers + 10)}});
  host::Logger log(host::LogLevel::warning);

  const std::vector<Workload> workloads = {
      {"insert (a commit each)",
       pg::Statement("insert_credit", "INSERT INTO credits (account, id) VALUES ($1, $2)")},
      {"select by key", pg::Statement("select_account", "SELECT $1::bigint + $2::bigint")},
  };
  const std::vector<Contender> contenders = {
      {"pipelined, 1 connection", 1, {.pipeline_depth = 1024}},
      {"pipelined, 4 connections", 4, {.pipeline_depth = 1024}},
      {"pool of 8, one statement each", 8, {.pipeline_depth = 1}},
      {"pool of " + std::to_string(callers) + ", one statement each",
       static_cast<std::size_t>(callers),
       {.pipeline_depth = 1}},
      {"group commit, 1 connection", 1, {.pipeline_depth = 1024, .group_commit = true}},
      {"group commit, 4 connections", 4, {.pipeline_depth = 1024, .group_commit = true}},
  };

  asio::io_context io;
  std::string settings;
  std::vector<std::string> rows;
  asio::co_spawn(
      io,
      [&]() -> host::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::int64_t next_id = 0;
        pg::Pool setup(ex, {.uri = server.uri(), .connections = 1}, log);
        co_await setup.query(
            pg::sql("CREATE TABLE credits (id bigint PRIMARY KEY, account bigint)"));
        const auto shown = co_await setup.query(
            pg::sql("SELECT current_setting('fsync') || ', synchronous_commit ' || "
                    "current_setting('synchronous_commit') || ', commit_delay ' || "
                    "current_setting('commit_delay')"));
        settings = shown.rows.at(0).at(0).value_or("");
        for (const auto& workload : workloads) {
          for (const auto& contender : contenders) {
            std::vector<bench::Figures> results;
            for (int run = 0; run < runs; ++run) {
              co_await setup.query(pg::sql("TRUNCATE credits"));
              co_await setup.query(pg::sql("CHECKPOINT"));
              pg::Pool pool(ex,
                            {.uri = server.uri(),
                             .connections = contender.connections,
                             .connect = contender.connect},
                            log);
              while (pool.open_connections() < contender.connections) {
                co_await bench::pause(10ms);
              }
              results.push_back(
                  co_await measure(pool, workload.statement, callers, 500ms, duration, next_id));
            }
            const auto figures = bench::median_by_rate(std::move(results));
            char line[256];
            std::snprintf(line, sizeof(line), "| %s | %s | %zu | %.0f | %.2f | %.2f |",
                          workload.name.c_str(), contender.name.c_str(), contender.connections,
                          figures.per_second, figures.p50_ms, figures.p99_ms);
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

  bench::print_table(settings, chosen,
                     "workload | contender | connections | statements/s | p50 ms | p99 ms", rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::main_of("pg_pipeline_bench", run, argc, argv);
}
