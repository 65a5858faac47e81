#pragma once
#include <string>

#include "host/coordination/coordination.hpp"

namespace host::coordination {

// Turns as a sorted set of update ids a chat (topup:turns:<chat>), each update's holder in a key
// that expires with its lease (topup:turn:<chat>:<update>), each chat's last handled update in
// topup:handled:<chat> for a day; the lead in polling is the key topup:poller, renewed by its
// holder. For one Redis server, not a cluster: a script reads the turn keys it finds.
awaitable<Coordination> open_redis_coordination(executor ex, std::string url, Logger& log,
                                                CoordinationOptions options);

}  // namespace host::coordination
