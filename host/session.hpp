#pragma once
#include <cstdint>

namespace host {

// The host's per-update value that the dispatcher gives the handlers that ask for it; they hand it
// on untouched (the top-up menu passes it to add_connection).
struct Session {
  std::uint64_t update_id = 0;
  bool operator==(const Session&) const = default;
};

}  // namespace host
