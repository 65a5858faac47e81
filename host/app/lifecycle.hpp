#pragma once
#include <functional>

#include <boost/asio/io_context.hpp>

#include "host/async.hpp"

namespace host::app {

// Runs `io` on this thread until SIGINT or SIGTERM arrives, then runs `shutdown` on it; returns
// once `shutdown` has stopped the loop. `watching` runs once the signals are watched, before the
// loop: what a service manager is told there may be followed by a stop at once, and that stop
// must reach `shutdown`, not end the process.
void run_until_signalled(boost::asio::io_context& io, std::function<awaitable<void>()> shutdown,
                         const std::function<void()>& watching);

}  // namespace host::app
