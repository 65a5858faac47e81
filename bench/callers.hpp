#pragma once
// Many concurrent callers on one event loop, each making one call after another: the calls per
// second and their latency, for the benchmarks that drive a store or a pool directly.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include "bench/bench_args.hpp"
#include "host/async.hpp"

namespace bench {

// `--duration` seconds of each run, `--callers` at once, `--runs` runs per row.
struct CallerRuns {
  std::chrono::seconds duration;
  int callers;
  int runs;
};

inline CallerRuns caller_runs(int argc, char** argv) {
  const Args args(argc, argv, {"--duration", "--callers", "--runs"});
  const CallerRuns chosen{.duration = std::chrono::seconds(args.integer("--duration", 3)),
                          .callers = static_cast<int>(args.integer("--callers", 64)),
                          .runs = static_cast<int>(args.integer("--runs", 3))};
  if (chosen.duration.count() < 1 || chosen.callers < 1 || chosen.runs < 1) {
    throw std::invalid_argument("--duration, --callers and --runs are at least 1");
  }
  return chosen;
}

struct Figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

inline host::awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// `callers` coroutines, each awaiting `call` one after another until `warmup` + `duration` has
// passed; only the calls made and answered within `duration` after `warmup` count. The first
// failure of a call is rethrown once every caller has stopped.
inline host::awaitable<Figures> measure_callers(int callers,
                                                std::chrono::steady_clock::duration warmup,
                                                std::chrono::steady_clock::duration duration,
                                                std::function<host::awaitable<void>()> call) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await boost::asio::this_coro::executor;
  const auto start = Clock::now() + warmup;
  const auto end = start + duration;
  std::vector<double> latencies;
  int running = callers;
  std::exception_ptr failure;
  boost::asio::steady_timer done(ex, boost::asio::steady_timer::time_point::max());
  for (int c = 0; c < callers; ++c) {
    boost::asio::co_spawn(
        ex,
        [&]() -> host::awaitable<void> {
          while (Clock::now() < end) {
            const auto sent = Clock::now();
            co_await call();
            const auto answered = Clock::now();
            if (sent >= start && answered <= end) {
              latencies.push_back(
                  std::chrono::duration<double, std::milli>(answered - sent).count());
            }
          }
        },
        [&](std::exception_ptr error) {
          if (error && !failure) {
            failure = error;
          }
          if (--running == 0) {
            done.cancel();
          }
        });
  }
  co_await done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (failure) {
    std::rethrow_exception(failure);
  }
  std::sort(latencies.begin(), latencies.end());
  Figures figures;
  if (!latencies.empty()) {
    figures.per_second =
        static_cast<double>(latencies.size()) / std::chrono::duration<double>(duration).count();
    figures.p50_ms = latencies[latencies.size() / 2];
    figures.p99_ms = latencies[latencies.size() * 99 / 100];
    figures.max_ms = latencies.back();
  }
  co_return figures;
}

// The run of median rate among `runs`.
template <typename Run>
Run median_by_rate(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.per_second < b.per_second; });
  return runs.at(runs.size() / 2);
}

// The report both PostgreSQL benchmarks print: what the server ran with, then a markdown table
// of `header` (its cells, "|"-separated) and `rows`.
inline void print_table(const std::string& settings, const CallerRuns& chosen,
                        std::string_view header, const std::vector<std::string>& rows) {
  std::cout << "PostgreSQL 15, fsync " << settings << "; " << chosen.callers
            << " concurrent callers on one event-loop thread; each row the median of "
            << chosen.runs << " runs of " << chosen.duration.count() << " s\n\n| " << header
            << " |\n|";
  for (const char c : header) {
    if (c == '|') {
      std::cout << "---|";
    }
  }
  std::cout << "---|\n";
  for (const auto& row : rows) {
    std::cout << row << "\n";
  }
}

}  // namespace bench
