#include "host/cli/store_commands.hpp"

#include <ostream>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "host/account_store/open_store.hpp"
#include "host/account_store/sqlite_backup.hpp"
#include "host/account_store/sqlite_schema.hpp"

namespace host::cli {
namespace {

// The SQLite file of the account store; `command` and the PostgreSQL tool that does its work
// there name what to use instead.
std::string sqlite_file(const Settings& settings, const std::string& command,
                        const std::string& pg_tool) {
  if (!settings.store.accounts.starts_with("sqlite:")) {
    throw std::runtime_error(command +
                             " works on an SQLite account store, and this one is on PostgreSQL: "
                             "use " +
                             pg_tool + " (see the README)");
  }
  return Settings::sqlite_file(settings.store.accounts);
}

}  // namespace

int backup(const Settings& settings, const std::string& copy, std::ostream& out) {
  store::backup_sqlite(sqlite_file(settings, "backup", "pg_dump"), copy);
  out << "account store copied to " << copy << "\n";
  return 0;
}

int migrate(const Settings& settings, Logger& log, std::ostream& out) {
  boost::asio::io_context io;
  int steps = 0;
  store::open_account_store(settings.store.accounts,
                            {.group_commit = settings.store.group_commit,
                             .access = store::StoreAccess::upgrade,
                             .on_upgrade =
                                 [&](int from, int to) {
                                   ++steps;
                                   if (from == 0) {
                                     out << "account store made: schema version " << to << "\n";
                                   } else {
                                     out << "account store: schema upgraded from version " << from
                                         << " to " << to << "\n";
                                   }
                                 }},
                            io, log);
  if (steps == 0) {
    out << "account store: its schema is this build's already; nothing to upgrade\n";
  }
  return 0;
}

int restore(const Settings& settings, const std::string& backup, std::ostream& out) {
  const auto database = sqlite_file(settings, "restore", "pg_restore");
  const auto restored = store::restore_sqlite(database, backup);
  out << "account store " << database << " restored from " << backup << ": schema version "
      << restored.schema_version << ", " << restored.accounts << " accounts, " << restored.payments
      << " payments\n";
  for (const auto& kept : restored.kept) {
    out << "kept what it replaced: " << kept << "\n";
  }
  if (restored.schema_version < store::sqlite::schema_version()) {
    out << "the copy's schema is older than this build's: `topup-bot run` or `migrate` upgrades "
           "it\n";
  }
  return 0;
}

}  // namespace host::cli
