#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "host/drain.hpp"
#include "host/reconcile/reconcile.hpp"

namespace host::reconcile {

struct ReconcilerOptions {
  std::chrono::milliseconds every{0};
  std::chrono::milliseconds window{std::chrono::hours(24)};  // how far back each pass looks
  std::string provider = kProvider;
  SuccessMessage success_message;
  std::function<void()> credited;  // after a pass that credited something: wake the sender
};

// The reconciliation pass in the background of a running bot: once at start, then `every` after
// the end of the pass before, each over the payments created in the last `window`, crediting what
// it finds missing. A problem is logged by the first pass that finds it, not again while it
// stays; a pass that fails is logged and the next one runs on time. Runs on `ex`.
class Reconciler {
 public:
  Reconciler(executor ex, yookassa::ApiClient& api, store::AccountStore& store, Logger& log,
             ReconcilerOptions options);
  ~Reconciler();
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  void start();
  // Starts no further pass and waits up to `limit` for the one in progress.
  awaitable<void> stop(std::chrono::milliseconds limit);

 private:
  awaitable<void> run();
  awaitable<void> pass();

  yookassa::ApiClient& api_;
  store::AccountStore& store_;
  Logger& log_;
  ReconcilerOptions options_;
  boost::asio::steady_timer timer_;
  bool stopping_ = false;
  bool running_ = false;
  Drain stopped_;
  std::set<std::string> problems_;  // what the last pass found
};

}  // namespace host::reconcile
