#include "host/account_store/sqlite_backup.hpp"

#include <filesystem>
#include <stdexcept>

#include "host/account_store/sqlite_database.hpp"
#include "host/account_store/sqlite_schema.hpp"

namespace host::store {

void backup_sqlite(const std::string& database, const std::string& out) {
  try {
    if (!std::filesystem::exists(database)) {
      throw std::runtime_error("there is no such file");
    }
    if (std::filesystem::exists(out)) {
      throw std::runtime_error("'" + out + "' exists already; name a new file");
    }
    sqlite::Database db(database);
    db.set_busy_timeout(std::chrono::seconds(5));
    // Bound, not written into the statement: the file name is the operator's text.
    db.prepare("VACUUM INTO ?1").execute(out);
  } catch (const std::exception& error) {
    throw std::runtime_error("account store: cannot back up '" + database + "' to '" + out +
                             "': " + error.what());
  }
}

}  // namespace host::store
