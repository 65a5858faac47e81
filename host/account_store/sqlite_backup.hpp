#pragma once
#include <string>

namespace host::store {

// Writes a consistent copy of the account store's SQLite file to `out` (which must not exist),
// also while the bot runs and writes to it: one read transaction copies the whole database, with
// its write-ahead log folded in. A plain copy of the file while the bot runs can miss what is in
// the log. Throws std::runtime_error naming both files.
void backup_sqlite(const std::string& database, const std::string& out);

}  // namespace host::store
