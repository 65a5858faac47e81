#include "host/text/listen_address.hpp"

#include <charconv>
#include <stdexcept>

namespace host {

ListenAddress parse_listen_address(const std::string& listen) {
  if (listen.find('/') != std::string::npos) {
    throw std::invalid_argument("'" + listen +
                                "' has a scheme or a path: write the host and port alone");
  }
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) {
    throw std::invalid_argument("'" + listen + "' is not host:port");
  }
  std::uint16_t port = 0;
  const char* end = listen.data() + listen.size();
  // An out-of-range port is an error too, never a port left at 0 (any free one).
  const auto [stop, error] = std::from_chars(listen.data() + colon + 1, end, port);
  if (error != std::errc{} || stop != end) {
    throw std::invalid_argument("the port of '" + listen + "' is not a number from 0 to 65535");
  }
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {.host = std::move(host), .port = port};
}

}  // namespace host
