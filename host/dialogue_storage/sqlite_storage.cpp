#include "host/dialogue_storage/sqlite_storage.hpp"

#include <mutex>
#include <stdexcept>

#include <boost/json.hpp>

#include "host/account_store/sqlite_database.hpp"
#include "host/account_store/sqlite_job.hpp"
#include "host/account_store/sqlite_writer.hpp"
#include "host/text/time.hpp"

namespace host::dialogue {
namespace {

namespace json = boost::json;
using store::sqlite::Database;
using store::sqlite::Job;
using store::sqlite::Statement;

constexpr int kSchemaVersion = 1;
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS dialogues (
  chat_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  state TEXT,
  data TEXT NOT NULL DEFAULT '{}',
  touched_ms INTEGER NOT NULL,
  PRIMARY KEY (chat_id, user_id)
) STRICT, WITHOUT ROWID;
PRAGMA user_version = 1;
)sql";

constexpr std::string_view kSetState =
    "INSERT INTO dialogues (chat_id, user_id, state, touched_ms) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (chat_id, user_id) DO UPDATE SET state = excluded.state, "
    "touched_ms = excluded.touched_ms";
constexpr std::string_view kClearState =
    "UPDATE dialogues SET state = NULL, touched_ms = ?3 WHERE chat_id = ?1 AND user_id = ?2";
constexpr std::string_view kSetData =
    "INSERT INTO dialogues (chat_id, user_id, data, touched_ms) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (chat_id, user_id) DO UPDATE SET data = excluded.data, "
    "touched_ms = excluded.touched_ms";
constexpr std::string_view kFind =
    "SELECT state, data FROM dialogues WHERE chat_id = ?1 AND user_id = ?2";
constexpr std::string_view kForget = "DELETE FROM dialogues WHERE touched_ms < ?1";

json::object parse_data(const std::string& text) {
  boost::system::error_code ec;
  auto value = json::parse(text, ec);
  if (ec || !value.is_object()) {
    throw std::runtime_error("a dialogue's stored data is not a JSON object");
  }
  return std::move(value.get_object());
}

void open_schema(Database& db) {
  const auto version = db.query_int64("PRAGMA user_version");
  if (version > kSchemaVersion) {
    throw std::runtime_error("its schema version " + std::to_string(version) +
                             " is newer than this build knows");
  }
  if (version < kSchemaVersion) {
    db.exec("BEGIN IMMEDIATE");
    db.exec(kSchema);
    db.exec("COMMIT");
  }
}

}  // namespace

struct SqliteStorage::Statements {
  explicit Statements(Database& db)
      : set_state(db.prepare(kSetState)),
        clear_state(db.prepare(kClearState)),
        set_data(db.prepare(kSetData)),
        find(db.prepare(kFind)),
        forget(db.prepare(kForget)) {}
  Statement set_state;
  Statement clear_state;
  Statement set_data;
  Statement find;
  Statement forget;
};

// A connection of its own for reads on the caller's thread: in WAL mode a reader never waits for
// the writer.
struct SqliteStorage::Reader {
  Reader(const std::string& path, std::chrono::milliseconds busy_timeout) : db(path) {
    db.set_busy_timeout(busy_timeout);
  }
  std::mutex mutex;
  Database db;
  Statement find = db.prepare(kFind);
};

SqliteStorage::SqliteStorage(std::string path, SqliteStorageOptions options) : options_(options) {
  try {
    db_ = std::make_unique<Database>(path);
    db_->set_busy_timeout(options_.busy_timeout);
    if (db_->query_text("PRAGMA journal_mode = WAL") != "wal") {
      throw std::runtime_error("it cannot use write-ahead logging");
    }
    // A lost dialogue step harms no one: the log is synced at checkpoints, not at each commit.
    db_->exec("PRAGMA synchronous = NORMAL");
    open_schema(*db_);
    statements_ = std::make_unique<Statements>(*db_);
    reader_ = std::make_unique<Reader>(path, options_.busy_timeout);
    forget_now();
  } catch (const std::exception& error) {
    throw std::runtime_error("dialogue storage: cannot open database '" + path +
                             "': " + error.what());
  }
  writer_ = std::make_unique<store::sqlite::Writer>(
      *db_, 256, nullptr,
      store::sqlite::WriterName{.store = "dialogue storage", .thread = "topup-dialogue"});
}

SqliteStorage::~SqliteStorage() = default;

awaitable<void> SqliteStorage::set_state(StorageKey key, std::optional<std::string> state) {
  std::function<void()> work = [&s = *statements_, key, state = std::move(state)] {
    if (state) {
      s.set_state.execute(key.chat_id, key.user_id, *state, unix_ms());
    } else {
      s.clear_state.execute(key.chat_id, key.user_id, unix_ms());
    }
  };
  co_await store::sqlite::run_job(*writer_, Job::Kind::write, "set_state", std::move(work));
}

awaitable<std::optional<std::string>> SqliteStorage::get_state(StorageKey key) {
  std::lock_guard lock(reader_->mutex);
  auto rows = reader_->find.query(key.chat_id, key.user_id);
  if (!rows.next() || rows.null_at(0)) {
    co_return std::nullopt;
  }
  co_return rows.text_at(0);
}

awaitable<json::object> SqliteStorage::update_data(StorageKey key, json::object patch) {
  // Read, merge and written in one job, so that two updates of one dialogue cannot lose a key.
  std::function<json::object()> work = [&s = *statements_, key, patch = std::move(patch)] {
    json::object data;
    {
      auto rows = s.find.query(key.chat_id, key.user_id);
      if (rows.next()) {
        data = parse_data(rows.text_at(1));
      }
    }
    for (const auto& [name, value] : patch) {
      data[name] = value;
    }
    s.set_data.execute(key.chat_id, key.user_id, json::serialize(data), unix_ms());
    return data;
  };
  co_return co_await store::sqlite::run_job(*writer_, Job::Kind::write, "update_data",
                                            std::move(work));
}

awaitable<json::object> SqliteStorage::get_data(StorageKey key) {
  std::lock_guard lock(reader_->mutex);
  auto rows = reader_->find.query(key.chat_id, key.user_id);
  if (!rows.next()) {
    co_return json::object{};
  }
  co_return parse_data(rows.text_at(1));
}

std::int64_t SqliteStorage::forget_now() {
  if (options_.forget_after.count() == 0) {
    return 0;
  }
  return statements_->forget.execute(unix_ms() - options_.forget_after.count());
}

awaitable<std::int64_t> SqliteStorage::forget_stale() {
  std::function<std::int64_t()> work = [this] { return forget_now(); };
  co_return co_await store::sqlite::run_job(*writer_, Job::Kind::write, "forget_stale",
                                            std::move(work));
}

}  // namespace host::dialogue
