#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "host/dialogue_storage/storage.hpp"

namespace host::store::sqlite {
class Database;
class Writer;
}  // namespace host::store::sqlite

namespace host::dialogue {

struct SqliteStorageOptions {
  // A dialogue untouched this long is removed (when the file opens, and by forget_stale());
  // 0: kept for good.
  std::chrono::milliseconds forget_after{0};
  std::chrono::milliseconds busy_timeout{5000};
};

// Dialogues kept in an SQLite file of their own, so that they survive a restart. Writes go through
// a writer thread of their own, apart from the account store's credits, and are synced to the log
// only (synchronous=NORMAL): a crash of the process loses nothing, a power cut may lose the last
// steps, which harms no one. Reads run on the caller's thread, on a connection of their own.
class SqliteStorage final : public DialogueStorage {
 public:
  // Throws std::runtime_error naming the file when it cannot be opened or is not one of ours.
  explicit SqliteStorage(std::string path, SqliteStorageOptions options = {});
  ~SqliteStorage() override;
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  awaitable<void> set_state(StorageKey key, std::optional<std::string> state) override;
  awaitable<std::optional<std::string>> get_state(StorageKey key) override;
  awaitable<boost::json::object> update_data(StorageKey key, boost::json::object patch) override;
  awaitable<boost::json::object> get_data(StorageKey key) override;

  // Removes the dialogues untouched for longer than forget_after; returns how many. A job of the
  // writer's like any other.
  awaitable<std::int64_t> forget_stale() override;

 private:
  struct Statements;
  struct Reader;
  // forget_stale's work, on the thread that writes; nothing when dialogues are kept for good.
  std::int64_t forget_now();
  const SqliteStorageOptions options_;
  std::unique_ptr<store::sqlite::Database> db_;
  std::unique_ptr<Statements> statements_;
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<store::sqlite::Writer> writer_;  // last: stops before what it uses
};

}  // namespace host::dialogue
