#pragma once
#include <string>

#include "host/coordination/coordination.hpp"

namespace host::coordination {

// Turns in the table topup_chat_updates (one row an update, taken by its host on a lease, then
// handled), and each host's announcement in topup_hosts, timed by the server's now(); the lead in
// polling is a session-level advisory lock. Makes the tables when they are missing.
awaitable<Coordination> open_pg_coordination(executor ex, std::string uri, Logger& log,
                                             CoordinationOptions options);

}  // namespace host::coordination
