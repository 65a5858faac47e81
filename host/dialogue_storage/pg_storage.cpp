#include "host/dialogue_storage/pg_storage.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "host/logger/logger.hpp"

namespace host::dialogue {
namespace {

namespace json = boost::json;
using postgres::Statement;

constexpr int kSchemaVersion = 1;
// The delete reads the whole table (see schema_statements): longer than a caller's operation.
constexpr std::chrono::milliseconds kForgetTimeout = std::chrono::minutes(5);

const Statement kSetState(
    "dialogue_set_state",
    "INSERT INTO topup_dialogues (chat_id, user_id, state) VALUES ($1, $2, $3) "
    "ON CONFLICT (chat_id, user_id) DO UPDATE SET state = excluded.state, touched_at = now()");
// A plain UPDATE, so clearing the state of a dialogue that has no row creates none; the data of an
// existing row is kept.
const Statement kClearState("dialogue_clear_state",
                            "UPDATE topup_dialogues SET state = NULL, touched_at = now() "
                            "WHERE chat_id = $1 AND user_id = $2");
// The conflicting row is locked and read as last committed, so updates at once queue up here.
const Statement kMergeData(
    "dialogue_merge_data",
    "INSERT INTO topup_dialogues AS d (chat_id, user_id, data) VALUES ($1, $2, $3::jsonb) "
    "ON CONFLICT (chat_id, user_id) DO UPDATE SET data = d.data || excluded.data, "
    "touched_at = now() RETURNING d.data");
const Statement kGetState("dialogue_get_state",
                          "SELECT state FROM topup_dialogues WHERE chat_id = $1 AND user_id = $2");
const Statement kGetData("dialogue_get_data",
                         "SELECT data FROM topup_dialogues WHERE chat_id = $1 AND user_id = $2");
// SKIP LOCKED: a row another host is removing, or a user is touching, is left to them.
const Statement kForget(
    "dialogue_forget",
    "DELETE FROM topup_dialogues WHERE (chat_id, user_id) IN ("
    "SELECT chat_id, user_id FROM topup_dialogues "
    "WHERE touched_at < now() - $1::bigint * interval '1 millisecond' FOR UPDATE SKIP LOCKED)");

// No index on touched_at, which every write changes (one or two each step of a dialogue): the
// writes stay cheap, and the delete once an hour reads the table through instead.
std::vector<postgres::Query> schema_statements() {
  // The CREATE statements have no IF NOT EXISTS: they rely on make_schema running them only under
  // the lock and after its version check.
  std::vector<postgres::Query> statements;
  statements.push_back(
      postgres::sql("CREATE TABLE topup_dialogues ("
                    "chat_id bigint NOT NULL, "
                    "user_id bigint NOT NULL, "
                    "state text, "
                    "data jsonb NOT NULL DEFAULT '{}', "
                    "touched_at timestamptz NOT NULL DEFAULT now(), "
                    "PRIMARY KEY (chat_id, user_id))"));
  statements.push_back(
      postgres::sql("CREATE TABLE topup_dialogue_schema (version integer NOT NULL)"));
  statements.push_back(
      postgres::sql("INSERT INTO topup_dialogue_schema VALUES ($1)", kSchemaVersion));
  return statements;
}

// No row reads as an empty object, the same as a dialogue without data; a stored value that is not
// an object throws instead of passing for empty.
json::object parse_data(const postgres::Result& result) {
  if (result.rows.empty()) {
    return {};
  }
  const auto& cell = result.rows.front().front();
  boost::system::error_code ec;
  auto value = json::parse(cell.value_or(""), ec);
  if (ec || !value.is_object()) {
    throw std::runtime_error("a dialogue's stored data is not a JSON object");
  }
  return std::move(value.get_object());
}

}  // namespace

PgStorage::PgStorage(Opening, executor ex, std::string uri, Logger& log, PgStorageOptions options)
    : options_(std::move(options)),
      log_(log),
      pool_(std::move(ex),
            {.uri = std::move(uri),
             .connections = options_.connections,
             .connect = postgres::within(options_.limits),
             .reconnect = options_.limits.reconnect,
             .max_waiting = options_.limits.max_waiting},
            log) {}

awaitable<std::unique_ptr<PgStorage>> PgStorage::open(executor ex, std::string uri, Logger& log,
                                                      PgStorageOptions options) {
  std::unique_ptr<PgStorage> storage;
  try {
    storage = std::make_unique<PgStorage>(Opening{}, std::move(ex), std::move(uri), log,
                                          std::move(options));
    // The order matters: the cleanup deletes from a table that make_schema may have only just
    // created.
    co_await storage->make_schema();
    co_await storage->forget_stale();
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("dialogue storage: ") + error.what());
  }
  co_return storage;
}

awaitable<void> PgStorage::make_schema() {
  // A connection of its own: the lock is the session's, and closing the connection when this
  // returns or throws frees it.
  auto connection = co_await pool_.hold();
  // Waits while another session holds the lock. The checks below must come after it, or two hosts
  // could both find the tables missing and both try to create them.
  co_await connection.query(postgres::sql("SELECT pg_advisory_lock($1)", kSchemaLock));
  // to_regclass gives NULL for a missing table where a direct select would fail, so a new database
  // is told apart without an error.
  const auto made = co_await connection.query(
      postgres::sql("SELECT to_regclass('topup_dialogue_schema') IS NOT NULL"));
  int version = 0;
  if (made.rows.at(0).at(0) == "t") {
    const auto found =
        co_await connection.query(postgres::sql("SELECT max(version) FROM topup_dialogue_schema"));
    version = std::stoi(found.rows.at(0).at(0).value_or("0"));
  }
  // With version 1 known here, a stored 2 throws, a stored 1 changes nothing, and 0, meaning no
  // tables yet, creates them.
  if (version > kSchemaVersion) {
    throw std::runtime_error("the dialogue tables' schema version " + std::to_string(version) +
                             " is newer than this build knows (" + std::to_string(kSchemaVersion) +
                             ")");
  }
  if (version < kSchemaVersion) {
    co_await connection.transaction(schema_statements());
    log_.info("dialogue storage: made the PostgreSQL tables of dialogues");
  }
}

awaitable<void> PgStorage::set_state(StorageKey key, std::optional<std::string> state) {
  if (state) {
    co_await pool_.query(kSetState(key.chat_id, key.user_id, std::move(*state)));
  } else {
    co_await pool_.query(kClearState(key.chat_id, key.user_id));
  }
}

awaitable<std::optional<std::string>> PgStorage::get_state(StorageKey key) {
  const auto found = co_await pool_.query(kGetState(key.chat_id, key.user_id));
  // A missing row and a row whose state is NULL both come back as nullopt, so callers cannot tell
  // them apart.
  if (found.rows.empty()) {
    co_return std::nullopt;
  }
  co_return found.rows.front().front();
}

awaitable<json::object> PgStorage::update_data(StorageKey key, json::object patch) {
  const auto merged =
      co_await pool_.query(kMergeData(key.chat_id, key.user_id, json::serialize(patch)));
  co_return parse_data(merged);
}

awaitable<json::object> PgStorage::get_data(StorageKey key) {
  const auto found = co_await pool_.query(kGetData(key.chat_id, key.user_id));
  co_return parse_data(found);
}

awaitable<std::int64_t> PgStorage::forget_stale() {
  if (options_.forget_after.count() == 0) {
    co_return 0;
  }
  std::vector<postgres::Query> statements;
  statements.push_back(kForget(options_.forget_after.count()));
  const auto removed = co_await pool_.run_apart(std::move(statements), kForgetTimeout);
  co_return static_cast<std::int64_t>(removed.at(0).affected_rows);
}

}  // namespace host::dialogue
