#pragma once
// The account store's tables on PostgreSQL, brought up to date by versioned steps.
#include <functional>

#include "host/async.hpp"
#include "host/postgres/client.hpp"

namespace host::store::pg {

// The newest schema version this build knows.
int schema_version();

// Applies the steps the database lacks, each in a transaction of its own on `connection`. Hosts
// that start at once each take a transaction-level advisory lock before they read the version, so
// every step is applied once, by whichever comes first, and the others find it done. Throws
// std::runtime_error when a step fails or the database's schema is newer than this build knows;
// nothing of a failed step stays.
// `upgraded` is told of each step this call applied, once it is committed; of the tables it made
// in a database that had none once, from version 0.
awaitable<void> migrate(postgres::Connection& connection,
                        std::function<void(int from, int to)> upgraded = {});
// Throws OutdatedSchema when the database's schema is older than this build's (or missing).
awaitable<void> require_current(postgres::Connection& connection);

}  // namespace host::store::pg
