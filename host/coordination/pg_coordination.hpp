#pragma once
#include <string>

#include "host/coordination/coordination.hpp"

namespace host::coordination {

// Turns in the table topup_chat_turns (one row an update waiting or in progress, leased to its
// host) and each chat's last handled update in topup_chat_handled; the lead in polling is a
// session-level advisory lock. Makes the tables when they are missing.
awaitable<Coordination> open_pg_coordination(executor ex, std::string uri, Logger& log,
                                             CoordinationOptions options);

}  // namespace host::coordination
