#pragma once
#include <string>

#include "host/coordination/coordination.hpp"

namespace host::coordination {

// Turns as one key an update (topup:turn:<chat>:<update>): its holder's name while taken, which
// expires with the holder's lease, then "handled" for as long as it is remembered; and a sorted
// set of each chat's taken updates (topup:turns:<chat>). The lead in polling is the key
// topup:poller, renewed by its holder. Each host announces itself in the key topup:host:<name>,
// its name kept in the set topup:hosts. Every lease is the key's expiry, on the server's clock. For
// one Redis server, not a cluster: a script reads the turn keys it finds.
awaitable<Coordination> open_redis_coordination(executor ex, std::string url, Logger& log,
                                                CoordinationOptions options);

}  // namespace host::coordination
