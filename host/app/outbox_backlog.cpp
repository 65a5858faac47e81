#include "host/app/outbox_backlog.hpp"

#include "host/errors.hpp"
#include "host/logger/logger.hpp"

namespace host::app {

OutboxBacklogGauge::OutboxBacklogGauge(executor ex, store::AccountStore& store, Logger& log,
                                       std::chrono::milliseconds every)
    : store_(store),
      log_(log),
      periodic_(
          std::move(ex), every, [this] { return read(); }, Periodic::First::at_once) {}

awaitable<void> OutboxBacklogGauge::read() {
  try {
    last_ = co_await store_.outbox_backlog();
    failing_ = false;
  } catch (...) {
    // Once a spell: the store's own failures are in the log already.
    if (!failing_) {
      log_.warning("The outbox's backlog cannot be read (" + message_of(std::current_exception()) +
                   "); /metrics shows the figures read last");
    }
    failing_ = true;
  }
}

}  // namespace host::app
