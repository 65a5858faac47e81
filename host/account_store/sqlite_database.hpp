#pragma once
// A thin RAII layer over the SQLite C API: one connection, its prepared statements, and errors
// turned into exceptions that carry SQLite's own message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace host::store::sqlite {

class Statement;

// How a connection opens its file.
enum class OpenMode {
  create,     // read and write, making the file when it is missing
  read_only,  // reads only: nothing this connection does changes the file
};

// One open connection. Not thread-safe: one thread uses it at a time.
class Database {
 public:
  // Opens the file (read_only: one that exists). Throws std::runtime_error with SQLite's reason.
  explicit Database(const std::string& path, OpenMode mode = OpenMode::create);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs SQL that takes no parameters and whose rows (if any) are not needed.
  void exec(std::string_view sql);
  // Runs a statement that yields one value in one row, such as `PRAGMA user_version`.
  std::int64_t query_int64(std::string_view sql);
  std::string query_text(std::string_view sql);

  Statement prepare(std::string_view sql);

  // Clamped to what SQLite takes: 0 to INT_MAX milliseconds.
  void set_busy_timeout(std::chrono::milliseconds timeout);

  // Called after every commit with the number of frames in the write-ahead log, in place of
  // SQLite's automatic checkpoint. What it throws is dropped: the commit is done by then.
  void on_wal_commit(std::function<void(int frames)> hook);
  struct Checkpoint {
    bool done = false;  // false when another checkpoint was in progress
    int log_frames = 0;
    int copied_frames = 0;
  };
  // Copies what it can of the write-ahead log into the database file without waiting for other
  // connections.
  Checkpoint checkpoint();
  // False in autocommit mode; SQLite also leaves a transaction by itself after some errors.
  bool in_transaction() const;
  // Rows inserted, updated or deleted through this connection since it opened.
  std::int64_t total_changes() const;

  // Throws std::runtime_error "<what>: <SQLite's message for the last failure>" (the message alone
  // when `what` is empty).
  [[noreturn]] void fail(std::string_view what = {}) const;

 private:
  friend class Statement;
  sqlite3* db_ = nullptr;
  std::unique_ptr<std::function<void(int)>> wal_hook_;
};

// The rows of one run of a statement. The statement is reset when the cursor goes away, so the
// same prepared statement is ready for its next run even when the caller leaves with an exception.
class Cursor {
 public:
  explicit Cursor(Statement& statement) : statement_(&statement) {}
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Steps to the next row; false when there is none.
  bool next();
  std::int64_t int64_at(int column) const;
  std::string text_at(int column) const;
  bool null_at(int column) const;

 private:
  Statement* statement_;
};

// A statement prepared once and run many times with fresh parameters (?1, ?2, ... by position).
class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds `args` and returns a cursor over the rows.
  template <class... Args>
  Cursor query(const Args&... args) {
    bind_all(args...);
    return Cursor(*this);
  }

  // Binds `args`, runs the statement to its end and returns the number of rows it changed.
  template <class... Args>
  std::int64_t execute(const Args&... args) {
    bind_all(args...);
    Cursor rows(*this);
    while (rows.next()) {
    }
    return changes();
  }

 private:
  friend class Cursor;

  template <class... Args>
  void bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
  }
  void bind(int index, std::int64_t value);
  void bind(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bind(int index, std::string_view value);
  void bind(int index, const std::string& value) { bind(index, std::string_view(value)); }
  // No value binds NULL.
  void bind(int index, const std::optional<std::string>& value);

  bool step();
  void reset();
  std::int64_t changes() const;

  Database* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace host::store::sqlite
