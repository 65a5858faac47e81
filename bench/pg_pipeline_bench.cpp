// Whether pipelining beats a pool: statements per second, and their latency, from `--callers`
// concurrent callers against a throw-away PostgreSQL 15 server with its default durability
// (fsync, synchronous_commit on). Each statement is its own implicit transaction (unless the
// contender is group commit, which shares one among the statements queued together), sent
// through host::postgres on one event-loop thread, as the bot would. Each row is the median of
// `--runs` runs, each on an emptied table after a checkpoint. Prints a markdown table.
//
//   pg_pipeline_bench [--duration 3] [--callers 64] [--runs 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/bench_args.hpp"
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

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

host::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// `callers` coroutines, each running one statement after another; counted after `warmup`.
host::awaitable<Figures> measure(pg::Pool& pool, const pg::Statement& statement, int callers,
                                 Clock::duration warmup, Clock::duration duration,
                                 std::int64_t& next_id) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now() + warmup;
  const auto end = start + duration;
  std::vector<double> latencies;
  int running = callers;
  asio::steady_timer done(ex, asio::steady_timer::time_point::max());
  for (int c = 0; c < callers; ++c) {
    asio::co_spawn(
        ex,
        [&]() -> host::awaitable<void> {
          while (Clock::now() < end) {
            const auto id = next_id++;
            const auto sent = Clock::now();
            co_await pool.query(statement(id % 10'000, id));
            const auto answered = Clock::now();
            if (sent >= start && answered <= end) {
              latencies.push_back(
                  std::chrono::duration<double, std::milli>(answered - sent).count());
            }
          }
        },
        [&](std::exception_ptr error) {
          if (error) {
            std::rethrow_exception(error);
          }
          if (--running == 0) {
            done.cancel();
          }
        });
  }
  co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
  std::sort(latencies.begin(), latencies.end());
  Figures figures;
  if (!latencies.empty()) {
    figures.per_second =
        static_cast<double>(latencies.size()) / std::chrono::duration<double>(duration).count();
    figures.p50_ms = latencies[latencies.size() / 2];
    figures.p99_ms = latencies[latencies.size() * 99 / 100];
  }
  co_return figures;
}

int run(int argc, char** argv) {
  const bench::Args args(argc, argv, {"--duration", "--callers", "--runs"});
  const auto duration = std::chrono::seconds(args.integer("--duration", 3));
  const int callers = static_cast<int>(args.integer("--callers", 64));
  const int runs = static_cast<int>(args.integer("--runs", 3));
  if (duration.count() < 1 || callers < 1 || runs < 1) {
    throw std::invalid_argument("--duration, --callers and --runs are at least 1");
  }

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
            std::vector<Figures> results;
            for (int run = 0; run < runs; ++run) {
              co_await setup.query(pg::sql("TRUNCATE credits"));
              co_await setup.query(pg::sql("CHECKPOINT"));
              pg::Pool pool(ex,
                            {.uri = server.uri(),
                             .connections = contender.connections,
                             .connect = contender.connect},
                            log);
              while (pool.open_connections() < contender.connections) {
                co_await pause(10ms);
              }
              results.push_back(
                  co_await measure(pool, workload.statement, callers, 500ms, duration, next_id));
            }
            std::sort(results.begin(), results.end(),
                      [](const auto& a, const auto& b) { return a.per_second < b.per_second; });
            const auto& figures = results[results.size() / 2];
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

  std::cout << "PostgreSQL 15, fsync " << settings << "; " << callers
            << " concurrent callers on one event-loop thread; each row the median of " << runs
            << " runs of " << duration.count() << " s\n\n"
            << "| workload | contender | connections | statements/s | p50 ms | p99 ms |\n"
            << "|---|---|---|---|---|---|\n";
  for (const auto& row : rows) {
    std::cout << row << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::main_of("pg_pipeline_bench", run, argc, argv);
}
