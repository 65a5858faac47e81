#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/cancellation_signal.hpp>

#include "host/async.hpp"
#include "host/drain.hpp"

namespace host::app {

// A task the host runs on a timer of its own, every `every` (the first time after one interval,
// or at once), one run at a time, until it is stopped: work that no request waits for. What the
// task throws ends nothing: it is its own to report. Runs on one executor, the event loop's.
class Periodic {
 public:
  using Task = std::function<awaitable<void>()>;
  enum class First { after_an_interval, at_once };

  Periodic(executor ex, std::chrono::milliseconds every, Task task,
           First first = First::after_an_interval);
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  void start();
  // Ends the wait, or cancels the run in progress.
  void stop();
  // Completes once the loop has ended, at most after `limit`.
  awaitable<void> stopped(std::chrono::milliseconds limit);

 private:
  awaitable<void> run();

  executor ex_;
  std::chrono::milliseconds every_;
  Task task_;
  First first_;
  boost::asio::cancellation_signal cancel_;
  bool running_ = false;
  bool stopping_ = false;
  Drain ended_;
};

}  // namespace host::app
