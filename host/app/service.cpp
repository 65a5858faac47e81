#include "host/app/service.hpp"

#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/local/datagram_protocol.hpp>

#include "host/app/runtime.hpp"
#include "host/text/listen_address.hpp"

namespace host::app {

bool notify_service_manager(std::string_view state) {
  namespace asio = boost::asio;
  using Datagram = asio::local::datagram_protocol;
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr || *socket_name == '\0') {
    return true;
  }
  std::string path(socket_name);
  if (path.front() == '@') {
    path.front() = '\0';  // a name in the abstract namespace
  } else if (path.front() != '/') {
    return false;  // the manager listens on something other than a local socket (vsock)
  }
  try {
    asio::io_context io;
    Datagram::socket socket(io);
    socket.open();
    // A manager whose queue is full loses the message rather than stalls the bot.
    socket.non_blocking(true);
    return socket.send_to(asio::buffer(state.data(), state.size()), Datagram::endpoint(path)) ==
           state.size();
  } catch (const boost::system::system_error&) {
    return false;
  }
}

std::vector<std::string> production_warnings(Runtime& runtime) {
  std::vector<std::string> found;
  for (const auto& provider : runtime.providers()) {
    if (provider.record.warnings) {
      for (auto& warning : provider.record.warnings()) {
        found.push_back(std::move(warning));
      }
    }
  }
  const auto& settings = runtime.settings();
  if (!settings.allowed_sources.empty() && settings.http.trusted_proxies.empty()) {
    boost::system::error_code ec;
    boost::asio::ip::address listen;
    try {
      listen = boost::asio::ip::make_address(parse_listen_address(settings.http.listen).host, ec);
    } catch (const std::invalid_argument&) {
      ec = boost::asio::error::invalid_argument;  // the server's start says what is wrong
    }
    if (!ec && listen.is_loopback()) {
      found.push_back("allowed_sources is set and the bot listens on " + settings.http.listen +
                      ", which only a proxy on this machine reaches, but [http] trusted_proxies "
                      "is empty: every notification it checks will be refused. Trust the proxy "
                      "(trusted_proxies = [\"127.0.0.1\"]).");
    }
  }
  return found;
}

}  // namespace host::app
