#pragma once
// Connection settings and the versioned schema of the account store's SQLite file.
#include <chrono>
#include <cstddef>
#include <functional>

#include "host/account_store/sqlite_database.hpp"

namespace host::store::sqlite {

// The schema version this build creates and understands (stored as PRAGMA user_version).
int schema_version();

// Sets the busy time-out, the page size of a file still empty, WAL journal, full fsync and foreign
// keys. Throws std::runtime_error when the file is not an SQLite database or its schema is newer
// than this build knows.
void configure(Database& db, std::chrono::milliseconds busy_timeout, int new_file_page_size = 4096);
// The same for a read-only connection, which changes nothing: the busy time-out, and the refusal
// of a newer file.
void configure_reader(Database& db, std::chrono::milliseconds busy_timeout);

// The page size of the open file, in bytes.
std::size_t page_size(Database& db);

// Told of each step of an upgrade once it is committed; of a new file's schema once, from 0.
using UpgradeObserver = std::function<void(int from, int to)>;

// Creates the schema, or brings an older one up to date, each step in its own transaction.
void migrate(Database& db, const UpgradeObserver& upgraded = {});
// Throws OutdatedSchema when the file's schema is older than this build's.
void require_current(Database& db);

// The sandbox's mark on the files it writes is the file's application id in its header, so that
// copies (a backup) keep it. Throws std::runtime_error, saying why the bot must not use it, for a
// file so marked.
void refuse_sandbox_file(Database& db);
void mark_sandbox_file(Database& db);

}  // namespace host::store::sqlite
