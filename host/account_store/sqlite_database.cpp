#include "host/account_store/sqlite_database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

namespace host::store::sqlite {
namespace {

int checked_length(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::length_error("account store: text too long for SQLite");
  }
  return static_cast<int>(text.size());
}

}  // namespace

Database::Database(const std::string& path, OpenMode mode) {
  // Extended result codes make messages like "database disk image is malformed" precise.
  const int flags = SQLITE_OPEN_EXRESCODE |
                    (mode == OpenMode::read_only ? SQLITE_OPEN_READONLY
                                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // Even a failed open may allocate a handle, which carries the message.
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw std::runtime_error(message);
  }
}

Database::~Database() {
  sqlite3_close_v2(db_);
}

void Database::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated text.
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(text);
  }
}

std::int64_t Database::query_int64(std::string_view sql) {
  Statement statement = prepare(sql);
  Cursor rows = statement.query();
  if (!rows.next()) {
    throw std::runtime_error("account store: '" + std::string(sql) + "' returned no row");
  }
  return rows.int64_at(0);
}

std::string Database::query_text(std::string_view sql) {
  Statement statement = prepare(sql);
  Cursor rows = statement.query();
  if (!rows.next()) {
    throw std::runtime_error("account store: '" + std::string(sql) + "' returned no row");
  }
  return rows.text_at(0);
}

Statement Database::prepare(std::string_view sql) {
  return Statement(*this, sql);
}

void Database::set_busy_timeout(std::chrono::milliseconds timeout) {
  const auto limit = static_cast<std::chrono::milliseconds::rep>(std::numeric_limits<int>::max());
  sqlite3_busy_timeout(
      db_, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, limit)));
}

void Database::on_wal_commit(std::function<void(int frames)> hook) {
  wal_hook_ = std::make_unique<std::function<void(int)>>(std::move(hook));
  sqlite3_wal_hook(
      db_,
      [](void* hook, sqlite3*, const char*, int frames) {
        // An error returned here would make the finished commit look failed, and an exception
        // must not cross SQLite's C frames.
        try {
          (*static_cast<std::function<void(int)>*>(hook))(frames);
        } catch (...) {
        }
        return SQLITE_OK;
      },
      wal_hook_.get());
}

Database::Checkpoint Database::checkpoint() {
  Checkpoint result;
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                           &result.log_frames, &result.copied_frames);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    fail("checkpoint");
  }
  result.done = rc == SQLITE_OK;
  return result;
}

bool Database::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Database::total_changes() const {
  return sqlite3_total_changes64(db_);
}

void Database::fail(std::string_view what) const {
  std::string message = sqlite3_errmsg(db_);
  throw std::runtime_error(what.empty() ? message : std::string(what) + ": " + message);
}

Statement::Statement(Database& db, std::string_view sql) : db_(&db) {
  if (sqlite3_prepare_v3(db.db_, sql.data(), checked_length(sql), SQLITE_PREPARE_PERSISTENT, &stmt_,
                         nullptr) != SQLITE_OK) {
    db.fail("preparing '" + std::string(sql) + "'");
  }
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

void Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
    db_->fail("binding a parameter");
  }
}

void Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer may go away.
  if (sqlite3_bind_text(stmt_, index, value.data(), checked_length(value), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    db_->fail("binding a parameter");
  }
}

void Statement::bind(int index, const std::optional<std::string>& value) {
  if (value) {
    bind(index, std::string_view(*value));
  } else if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
    db_->fail("binding a parameter");
  }
}

bool Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      db_->fail();
  }
}

void Statement::reset() {
  // The step's error was reported already; reset's return code only repeats it.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::changes() const {
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

Cursor::~Cursor() {
  statement_->reset();
}

bool Cursor::next() {
  return statement_->step();
}

std::int64_t Cursor::int64_at(int column) const {
  return sqlite3_column_int64(statement_->stmt_, column);
}

bool Cursor::null_at(int column) const {
  return sqlite3_column_type(statement_->stmt_, column) == SQLITE_NULL;
}

std::string Cursor::text_at(int column) const {
  const auto* text = sqlite3_column_text(statement_->stmt_, column);
  const int size = sqlite3_column_bytes(statement_->stmt_, column);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text), size) : std::string();
}

}  // namespace host::store::sqlite
