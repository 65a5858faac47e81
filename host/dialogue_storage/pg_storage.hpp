#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/dialogue_storage/storage.hpp"
#include "host/postgres/client.hpp"
#include "host/store_limits.hpp"

namespace host {
class Logger;
}

namespace host::dialogue {

struct PgStorageOptions {
  // A dialogue untouched this long is removed (when the storage opens, and by forget_stale());
  // 0: kept for good.
  std::chrono::milliseconds forget_after{0};
  std::size_t connections = 2;
  StoreLimits limits;
};

// Dialogues in a PostgreSQL database that several hosts share: one row of the table
// topup_dialogues a dialogue, its data a jsonb object. Every operation is one statement, so two
// updates of one dialogue at once, from one host or two, merge under the row's lock and lose no
// key. Time is the server's clock, which every host agrees on. Runs on one event loop (the
// client's rule).
class PgStorage final : public DialogueStorage {
  struct Opening {};

 public:
  // Connects, makes or checks the tables and removes the stale dialogues. `uri` is a libpq
  // connection URI (the password may come from the environment or a password file), never
  // logged. Throws std::runtime_error saying why, naming the server but not the password.
  static awaitable<std::unique_ptr<PgStorage>> open(executor ex, std::string uri, Logger& log,
                                                    PgStorageOptions options = {});
  PgStorage(Opening, executor ex, std::string uri, Logger& log, PgStorageOptions options);

  // The advisory lock a host holds while it makes or checks the tables, so that hosts starting
  // at once do not both make them ("topupdlg" in ASCII).
  static constexpr std::int64_t kSchemaLock = 0x746f707570646c67;

  awaitable<void> set_state(StorageKey key, std::optional<std::string> state) override;
  awaitable<std::optional<std::string>> get_state(StorageKey key) override;
  awaitable<boost::json::object> update_data(StorageKey key, boost::json::object patch) override;
  awaitable<boost::json::object> get_data(StorageKey key) override;

  // Removes the dialogues untouched for longer than forget_after; returns how many. Hosts doing
  // it at once skip each other's rows and rows being written, so none waits for another. On a
  // connection of its own, so that the callers' statements do not wait behind it.
  awaitable<std::int64_t> forget_stale() override;

 private:
  awaitable<void> make_schema();

  const PgStorageOptions options_;
  Logger& log_;
  postgres::Pool pool_;
};

}  // namespace host::dialogue
