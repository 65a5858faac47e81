#include "host/sandbox/listen.hpp"

#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/text/listen_address.hpp"

namespace host::sandbox {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

[[noreturn]] void refuse(const std::string& listen, const std::string& why) {
  throw std::invalid_argument("the sandbox serves this machine only: [http] listen '" + listen +
                              "' " + why +
                              "; use a loopback address such as 127.0.0.1:8080 (port 0 picks a "
                              "free one)");
}

// A port nobody listens on now; it stays free until the server binds it, barring a race.
std::uint16_t free_port(const asio::ip::address& address) {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(address, 0));
  return probe.local_endpoint().port();
}

}  // namespace

std::string LoopbackListen::listen() const {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
         std::to_string(port);
}

std::string LoopbackListen::base_url() const {
  return "http://" + listen();
}

LoopbackListen loopback_listen(const std::string& listen) {
  ListenAddress where;
  try {
    where = parse_listen_address(listen);
  } catch (const std::invalid_argument&) {
    refuse(listen, "is not host:port");
  }
  auto& host = where.host;
  const auto port = where.port;
  if (host == "localhost") {
    host = "127.0.0.1";  // one address, so that the links the sandbox makes reach the server
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) {
    refuse(listen, "is not an IP address");
  }
  if (!address.is_loopback()) {
    refuse(listen, "is not a loopback address");
  }
  return {.address = address.to_string(), .port = port != 0 ? port : free_port(address)};
}

}  // namespace host::sandbox
