#pragma once
#include <chrono>

#include <boost/asio/cancellation_signal.hpp>

#include "host/async.hpp"
#include "host/drain.hpp"

namespace host {
class Logger;
}
namespace host::dialogue {
class DialogueStorage;
}

namespace host::app {

// The removal of the dialogues nobody touched for the storage's forget_after, on a timer of its
// own, so that no user's request waits for it. Each storage also removes them when it opens, so
// the first pass comes after one interval. Runs on one executor, the event loop's.
class Housekeeping {
 public:
  Housekeeping(executor ex, dialogue::DialogueStorage& storage, Logger& log,
               std::chrono::milliseconds every = std::chrono::hours(1));
  ~Housekeeping();
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  void start();
  // Ends the wait, or the pass in progress.
  void stop();
  // Completes once the timer's loop has ended, at most after `limit`.
  awaitable<void> stopped(std::chrono::milliseconds limit);

 private:
  awaitable<void> run();

  executor ex_;
  dialogue::DialogueStorage& storage_;
  Logger& log_;
  std::chrono::milliseconds every_;
  boost::asio::cancellation_signal cancel_;
  bool running_ = false;
  bool stopping_ = false;
  Drain ended_;
};

}  // namespace host::app
