#pragma once
#include <chrono>

#include "host/account_store/account_store.hpp"
#include "host/app/periodic.hpp"

namespace host {
class Logger;
}

namespace host::app {

// The outbox's backlog as the metrics show it: read from the store at start and then every
// `every`, on a timer of its own, and kept in memory. A scrape reads no store, so that scrapes
// cost the store nothing however often they come, and still answer while the store cannot be read
// (with the figures read last). Runs on one executor, the event loop's.
class OutboxBacklogGauge {
 public:
  OutboxBacklogGauge(executor ex, store::AccountStore& store, Logger& log,
                     std::chrono::milliseconds every = std::chrono::seconds(5));

  // Its timer: started with the bot, stopped with it.
  Periodic& periodic() { return periodic_; }

  // The figures read last; none waiting before the first read.
  const store::OutboxBacklog& last() const { return last_; }

 private:
  awaitable<void> read();

  store::AccountStore& store_;
  Logger& log_;
  store::OutboxBacklog last_;
  bool failing_ = false;
  Periodic periodic_;
};

}  // namespace host::app
