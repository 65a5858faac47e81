#pragma once
// Copies of the account store's SQLite file, out (a backup) and back in (a restore).
#include <cstdint>
#include <string>
#include <vector>

namespace host::store {

// Writes a consistent copy of the account store's SQLite file to `out` (which must not exist),
// also while the bot runs and writes to it: one read transaction copies the whole database, with
// its write-ahead log folded in. A plain copy of the file while the bot runs can miss what is in
// the log. The copy is readable by its owner only (0600): it holds every balance and payment.
// Throws std::runtime_error naming both files.
void backup_sqlite(const std::string& database, const std::string& out);

struct Restored {
  int schema_version = 0;  // the copy's
  std::int64_t accounts = 0;
  std::int64_t payments = 0;
  // The files the store had, moved aside under new names (the database file, its -wal and
  // -shm), and kept; empty when there were none.
  std::vector<std::string> kept;
};

// Puts a copy of `backup` in the place of the store's file `database`, while no process uses the
// store: it refuses a store another process holds (a running bot), and a backup that is not a
// sound account store this build can read (PRAGMA integrity_check, its schema version, not the
// sandbox's). The files the store had are renamed `<database>.replaced-<UTC time>` (with -wal and
// -shm alike, so that they still open together) before the copy takes their place: a write-ahead
// log left by a bot that was killed must never be replayed over the copy. `backup` itself is left
// as it is. Throws std::runtime_error naming both files; a copy that cannot be used changes
// nothing.
Restored restore_sqlite(const std::string& database, const std::string& backup);

}  // namespace host::store
