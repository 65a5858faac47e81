/*
 * Runs a SQL string on a database file over a connection of its own and throws when opening or
 * executing fails.
 */
#include "handlers/payments/testing/module_host.hpp"

#include <sqlite3.h>

#include <stdexcept>

namespace testing_support {

void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* connection = nullptr;
  if (sqlite3_open(db.c_str(), &connection) != SQLITE_OK) {
    sqlite3_close(connection);
    throw std::runtime_error("cannot open " + db.string());
  }
  sqlite3_busy_timeout(connection, 5000);
  char* error = nullptr;
  const int rc = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &error);
  // Copied before sqlite3_free releases the buffer, so the exception can still quote it.
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(connection);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("SQL failed: " + message);
  }
}

}  // namespace testing_support
