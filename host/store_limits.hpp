#pragma once
// How long a call to a store on a server may take, and how many calls may wait for it: one set of
// limits for the clients of the servers several hosts share (PostgreSQL, Redis), from [store].
#include <chrono>
#include <cstddef>

#include "host/reconnect.hpp"

namespace host {

struct StoreLimits {
  // One operation, from its call to its answer, waiting and retries included: then it fails with
  // Unavailable (a webhook answers 503). PostgreSQL also ends such a statement itself.
  std::chrono::milliseconds call_timeout{5000};
  // Making a connection, authentication included.
  std::chrono::milliseconds connect_timeout{5000};
  // A connection whose sent data go unacknowledged this long, or whose idle probes go unanswered
  // for about as long again, is dropped: a host that vanished is found in seconds.
  std::chrono::milliseconds tcp_timeout{10000};
  // Calls waiting for a connection; the next one fails at once.
  std::size_t max_waiting = 1024;
  ReconnectPolicy reconnect;
};

}  // namespace host
