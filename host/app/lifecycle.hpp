#pragma once
#include <functional>

#include <boost/asio/io_context.hpp>

#include "host/async.hpp"

namespace host::app {

// Runs `io` on this thread until SIGINT or SIGTERM arrives, then runs `shutdown` on it; returns
// once `shutdown` has stopped the loop.
void run_until_signalled(boost::asio::io_context& io, std::function<awaitable<void>()> shutdown);

}  // namespace host::app
