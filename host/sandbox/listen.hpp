#pragma once
#include <cstdint>
#include <string>

namespace host::sandbox {

// Where the sandbox listens: a loopback address and a port that is known before anything starts.
struct LoopbackListen {
  std::string address;  // "127.0.0.1" or "::1"
  std::uint16_t port = 0;

  std::string listen() const;    // "127.0.0.1:8080", "[::1]:8080": for [http] listen
  std::string base_url() const;  // "http://127.0.0.1:8080"
};

// Reads an [http] listen value ("127.0.0.1:8080", "localhost:0", "[::1]:9000"). The sandbox
// credits money nobody paid, so it serves this machine only: any other address throws
// std::invalid_argument naming the setting. Port 0 is replaced by a free port, because the
// payment links the modules build need the port before the server starts.
LoopbackListen loopback_listen(const std::string& listen);

}  // namespace host::sandbox
