/*
 * Repeats the crediting pass in one coroutine until told to stop. `start` spawns `run`, which
 * alternates between `pass` and a sleep on the timer; `stop` sets a flag, cuts the sleep short and
 * waits for the completion handler to clear `running_`. Coroutine and handler both use `this`, so
 * the object must outlive them.
 */
#include "host/reconcile/reconciler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>

#include "host/errors.hpp"
#include "host/text/convert.hpp"

namespace host::reconcile {
namespace asio = boost::asio;

Reconciler::Reconciler(executor ex, yookassa::ApiClient& api, store::AccountStore& store,
                       Logger& log, ReconcilerOptions options)
    : api_(api), store_(store), log_(log), options_(std::move(options)), timer_(std::move(ex)) {}

Reconciler::~Reconciler() = default;

void Reconciler::start() {
  // Set before spawning, so that a `stop` right after `start` already has something to wait for.
  running_ = true;
  asio::co_spawn(timer_.get_executor(), run(), [this](std::exception_ptr error) {
    if (error) {
      log_.error("Reconciliation stopped: " + message_of(error));
    }
    running_ = false;
    stopped_.notify();
  });
}

awaitable<void> Reconciler::stop(std::chrono::milliseconds limit) {
  stopping_ = true;
  timer_.cancel();
  co_await stopped_.wait([this] { return !running_; }, limit);
}

awaitable<void> Reconciler::run() {
  while (!stopping_) {
    co_await pass();
    // A stop during the pass cancelled a timer nobody was waiting on; without this check the loop
    // would sleep a whole `every` first.
    if (stopping_) {
      break;
    }
    timer_.expires_after(options_.every);
    // As a tuple, a cancelled wait returns its error instead of throwing, and the loop condition
    // ends the coroutine.
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

awaitable<void> Reconciler::pass() {
  PassOptions pass_options{.provider = options_.provider,
                           .since = std::chrono::time_point_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now() - options_.window),
                           .apply = true,
                           .success_message = options_.success_message};
  try {
    const auto report = co_await reconcile_yookassa(api_, store_, std::move(pass_options), log_);
    if (report.credited > 0 && options_.credited) {
      options_.credited();
    }
    std::set<std::string> problems(report.problems.begin(), report.problems.end());
    for (const auto& problem : problems) {
      if (!problems_.contains(problem)) {
        log_.warning("Reconciliation: " + problem);
      }
    }
    // Replaced, not merged: a problem that disappears and comes back is logged again. A failed
    // pass leaves the old set in place.
    problems_ = std::move(problems);
    log_.debug("Reconciliation checked " + std::to_string(report.listed) +
               " succeeded YooKassa payments and credited " + std::to_string(report.credited));
  } catch (const std::exception& e) {
    log_.warning(std::string("Reconciliation with YooKassa failed, tried again in ") +
                 render_float(std::chrono::duration<double>(options_.every).count()) +
                 " s: " + e.what());
  }
}

}  // namespace host::reconcile
