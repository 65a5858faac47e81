#include "host/text/listen_address.hpp"

#include <charconv>
#include <stdexcept>

namespace host {

ListenAddress parse_listen_address(const std::string& listen) {
  const auto colon = listen.rfind(':');
  std::uint16_t port = 0;
  const char* end = listen.data() + listen.size();
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size() ||
      std::from_chars(listen.data() + colon + 1, end, port).ptr != end) {
    throw std::invalid_argument("'" + listen + "' is not host:port");
  }
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {.host = std::move(host), .port = port};
}

}  // namespace host
