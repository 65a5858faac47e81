#include "host/account_store/sqlite_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "host/account_store/file_lock.hpp"
#include "host/account_store/sqlite_database.hpp"
#include "host/account_store/sqlite_schema.hpp"

namespace host::store {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Makes `path` an empty file readable by its owner only, which VACUUM INTO then fills; an
// existing file is refused.
void create_private(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) {
      throw std::runtime_error("'" + path + "' exists already; name a new file");
    }
    fail_errno("cannot make '" + path + "'");
  }
  ::close(fd);
}

// A consistent copy of what `from` holds into `out`, which create_private made.
void vacuum_into(sqlite::Database& from, const std::string& out) {
  from.set_busy_timeout(std::chrono::seconds(5));
  // Bound, not written into the statement: the file name is the operator's text.
  from.prepare("VACUUM INTO ?1").execute(out);
}

void sync_path(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
    }
    errno = error;
    fail_errno("cannot sync '" + path + "'");
  }
  ::close(fd);
}

// "20261224T120000Z": now in UTC, for the names of the files a restore keeps.
std::string utc_stamp() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// The name the store's files are kept under: new, and the same for the three of them.
std::string aside_name(const std::string& database) {
  const auto base = database + ".replaced-" + utc_stamp();
  auto name = base;
  for (int n = 2; fs::exists(name) || fs::exists(name + "-wal"); ++n) {
    name = base + "-" + std::to_string(n);
  }
  return name;
}

// What a restore checks of a backup before it copies it.
Restored check_copy(const std::string& copy) {
  sqlite::Database db(copy, sqlite::OpenMode::read_only);
  const auto verdict = db.query_text("PRAGMA integrity_check");
  if (verdict != "ok") {
    throw std::runtime_error("it is not a sound SQLite database: integrity_check says " + verdict);
  }
  sqlite::configure_reader(db, std::chrono::seconds(5));  // refuses a newer schema
  sqlite::refuse_sandbox_file(db);
  Restored restored{.schema_version = static_cast<int>(db.query_int64("PRAGMA user_version"))};
  if (restored.schema_version == 0) {
    throw std::runtime_error("it holds no account store (schema version 0)");
  }
  restored.accounts = db.query_int64("SELECT count(*) FROM accounts");
  restored.payments = db.query_int64("SELECT count(*) FROM payments");
  return restored;
}

}  // namespace

void backup_sqlite(const std::string& database, const std::string& out) {
  try {
    if (!fs::exists(database)) {
      throw std::runtime_error("there is no such file");
    }
    create_private(out);
    try {
      sqlite::Database db(database, sqlite::OpenMode::read_only);
      vacuum_into(db, out);
    } catch (...) {
      fs::remove(out);
      throw;
    }
  } catch (const std::exception& error) {
    throw std::runtime_error("account store: cannot back up '" + database + "' to '" + out +
                             "': " + error.what());
  }
}

Restored restore_sqlite(const std::string& database, const std::string& backup) {
  const auto restoring = database + ".restoring";
  try {
    if (!fs::is_regular_file(backup)) {
      throw std::runtime_error("there is no such file as '" + backup + "'");
    }
    const bool existed = fs::exists(database);
    if (existed && fs::equivalent(database, backup)) {
      throw std::runtime_error("the backup is the store's file itself");
    }
    const FileLock lock(database);  // a running bot holds it; held until the copy is in place
    auto restored = check_copy(backup);
    // The copy is made beside the store, so that putting it in place is one rename.
    fs::remove(restoring);
    create_private(restoring);
    try {
      {
        sqlite::Database from(backup, sqlite::OpenMode::read_only);
        vacuum_into(from, restoring);
      }
      struct stat old {};
      if (existed && ::stat(database.c_str(), &old) == 0) {
        // The restored file is the bot's as the replaced one was.
        if (::chmod(restoring.c_str(), old.st_mode & 07777) != 0 ||
            (::geteuid() == 0 && ::chown(restoring.c_str(), old.st_uid, old.st_gid) != 0)) {
          fail_errno("cannot give the copy the owner and mode of the store's file");
        }
      }
      sync_path(restoring, O_RDONLY);
    } catch (...) {
      fs::remove(restoring);
      throw;
    }
    // The old file keeps a second name first, and its log goes with it before the copy comes:
    // at no moment is there a store file beside a log that is not its own.
    const auto aside = aside_name(database);
    if (existed) {
      fs::create_hard_link(database, aside);
      restored.kept.push_back(aside);
    }
    for (const auto* suffix : {"-wal", "-shm"}) {
      if (fs::exists(database + suffix)) {
        fs::rename(database + suffix, aside + suffix);
        restored.kept.push_back(aside + suffix);
      }
    }
    fs::rename(restoring, database);
    sync_path(fs::absolute(database).parent_path().string(), O_RDONLY | O_DIRECTORY);
    return restored;
  } catch (const std::exception& error) {
    throw std::runtime_error("account store: cannot restore '" + database + "' from '" + backup +
                             "': " + error.what());
  }
}

}  // namespace host::store
