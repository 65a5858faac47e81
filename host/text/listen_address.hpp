#pragma once
#include <cstdint>
#include <string>

namespace host {

// An [http] listen value split into its host and port: "127.0.0.1:8080", "localhost:0",
// "[::1]:9000" (the brackets of an IPv6 address dropped).
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

// Throws std::invalid_argument, saying what is wrong, when the text is not host:port with a port of
// 0 to 65535 (a scheme or a path, "http://127.0.0.1:8080", is refused).
ListenAddress parse_listen_address(const std::string& listen);

}  // namespace host
