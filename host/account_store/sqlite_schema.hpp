#pragma once
// Connection settings and the versioned schema of the account store's SQLite file.
#include <chrono>
#include <cstddef>

#include "host/account_store/sqlite_database.hpp"

namespace host::store::sqlite {

// The schema version this build creates and understands (stored as PRAGMA user_version).
int schema_version();

// Sets the busy time-out, the page size of a file still empty, WAL journal, full fsync and foreign
// keys. Throws std::runtime_error when the file is not an SQLite database or its schema is newer
// than this build knows.
void configure(Database& db, std::chrono::milliseconds busy_timeout, int new_file_page_size = 4096);

// The page size of the open file, in bytes.
std::size_t page_size(Database& db);

// Creates the schema, or brings an older one up to date, each step in its own transaction.
void migrate(Database& db);

}  // namespace host::store::sqlite
