#include "host/app/lifecycle.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

namespace host::app {

void run_until_signalled(boost::asio::io_context& io, std::function<awaitable<void>()> shutdown,
                         const std::function<void()>& watching) {
  namespace asio = boost::asio;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait(
      [&io, shutdown = std::move(shutdown)](const boost::system::error_code& error, int) {
        if (!error) {
          asio::co_spawn(io, shutdown(), asio::detached);
        }
      });
  watching();
  io.run();
}

}  // namespace host::app
