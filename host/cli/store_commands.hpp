#pragma once
// The operator's commands on the account store as a whole: its copy, its schema, its restore.
#include <iosfwd>
#include <string>

#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"

namespace host::cli {

// topup-bot backup: a consistent copy of an SQLite account store, also while the bot runs.
// Throws std::runtime_error for a PostgreSQL store (pg_dump copies it) and what the copy throws.
int backup(const Settings& settings, const std::string& copy, std::ostream& out);

// topup-bot migrate: brings the account store's schema up to date, one line a step on `out`, as
// `run` does at its start; an SQLite file is locked meanwhile, so a running bot makes it refuse.
int migrate(const Settings& settings, Logger& log, std::ostream& out);

// topup-bot restore: puts a backup in the SQLite account store's place (see restore_sqlite) and
// says what it restored and which files it kept. Throws std::runtime_error for a PostgreSQL store
// (pg_restore restores it) and what the restore throws.
int restore(const Settings& settings, const std::string& backup, std::ostream& out);

}  // namespace host::cli
