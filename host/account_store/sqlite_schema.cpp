#include "host/account_store/sqlite_schema.hpp"

#include "host/account_store/account_store.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace host::store::sqlite {
namespace {

// Migration i takes the schema from version i to i + 1. Append new steps; never edit old ones.
// Amounts are integer kopecks. Payments and keys carry no foreign key to accounts: a user who
// already holds keys skips account creation, and their payment must still be recorded.
constexpr std::array<std::string_view, 5> kMigrations = {
    R"sql(
CREATE TABLE accounts (
  tg_id INTEGER PRIMARY KEY,
  balance INTEGER NOT NULL DEFAULT 0,
  trial INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
) STRICT;

CREATE TABLE keys (
  id INTEGER PRIMARY KEY,
  tg_id INTEGER NOT NULL,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
) STRICT;
CREATE INDEX keys_by_tg_id ON keys (tg_id);

CREATE TABLE payments (
  id INTEGER PRIMARY KEY,
  tg_id INTEGER NOT NULL,
  amount INTEGER NOT NULL,
  provider TEXT NOT NULL,
  provider_payment_id TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  UNIQUE (provider, provider_payment_id)
) STRICT;
CREATE INDEX payments_by_tg_id ON payments (tg_id);
)sql",
    // Every credit inserted into this index at a random place, one more page written and synced
    // per credit, for the sake of one user's payment list, which only the operator's `account`
    // command reads. The list scans the payments instead.
    R"sql(
DROP INDEX payments_by_tg_id;
)sql",
    // What each user was promised: a credited payment's message, stored with the credit and kept
    // until Telegram has taken it. A sender holds a message it is sending until claimed_until
    // (Unix milliseconds), so that a sender that dies lets it go; attempts and last_error count
    // the failed tries. payment_id ties the message to its payment, one at most.
    R"sql(
CREATE TABLE outbox (
  id INTEGER PRIMARY KEY,
  chat_id INTEGER NOT NULL,
  text TEXT NOT NULL,
  payment_id INTEGER UNIQUE,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  created_ms INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'sent', 'failed')),
  attempts INTEGER NOT NULL DEFAULT 0,
  claimed_until INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  done_ms INTEGER
) STRICT;
CREATE INDEX outbox_pending ON outbox (id) WHERE state = 'pending';
)sql",
    // Why the operator credited a payment by hand (a support case, a transfer accepted late);
    // NULL for a payment a provider reported.
    R"sql(
ALTER TABLE payments ADD COLUMN reason TEXT;
)sql",
    // A credited payment given back: one refund a payment at most, of the amount it was credited
    // with, taken from the balance. Its message, if any, is an outbox row of no payment.
    R"sql(
CREATE TABLE refunds (
  id INTEGER PRIMARY KEY,
  payment_id INTEGER NOT NULL UNIQUE,
  tg_id INTEGER NOT NULL,
  amount INTEGER NOT NULL,
  reason TEXT,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
) STRICT;
)sql",
};

constexpr std::string_view kReadVersion = "PRAGMA user_version";
// The application id of a file the sandbox writes: "SAND" in ASCII. The bot's own files keep
// SQLite's 0.
constexpr std::int64_t kSandboxApplicationId = 0x53414e44;
constexpr std::string_view kWal = "PRAGMA journal_mode = WAL";
// FULL: a commit is on disk before it returns, so a credit reported as done survives power loss.
constexpr std::string_view kFullSync = "PRAGMA synchronous = FULL";
constexpr std::string_view kForeignKeys = "PRAGMA foreign_keys = ON";
constexpr std::string_view kBegin = "BEGIN IMMEDIATE";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";

int read_version(Database& db) {
  const auto version = db.query_int64(kReadVersion);
  if (version > schema_version()) {
    throw std::runtime_error("its schema version " + std::to_string(version) +
                             " is newer than the newest this build knows (" +
                             std::to_string(schema_version()) + "); run a newer build");
  }
  return static_cast<int>(version);
}

// Runs migration `step` unless another connection has applied it meanwhile (the write lock taken
// by BEGIN IMMEDIATE makes the check and the step one unit).
void apply(Database& db, int step) {
  db.exec(kBegin);
  try {
    if (read_version(db) == step) {
      db.exec(kMigrations[static_cast<std::size_t>(step)]);
      db.exec("PRAGMA user_version = " + std::to_string(step + 1));
    }
    db.exec(kCommit);
  } catch (...) {
    if (db.in_transaction()) {
      db.exec(kRollback);
    }
    throw;
  }
}

}  // namespace

int schema_version() {
  return static_cast<int>(kMigrations.size());
}

void configure_reader(Database& db, std::chrono::milliseconds busy_timeout) {
  db.set_busy_timeout(busy_timeout);
  read_version(db);
}

void configure(Database& db, std::chrono::milliseconds busy_timeout, int new_file_page_size) {
  // Wait for another connection's lock instead of failing at once with "database is locked".
  db.set_busy_timeout(busy_timeout);
  // Refuse a newer file before changing anything in it.
  read_version(db);
  // Takes effect only before the first page is written, so only a new file gets it.
  db.exec("PRAGMA page_size = " + std::to_string(new_file_page_size));
  const auto mode = db.query_text(kWal);
  if (mode != "wal") {
    throw std::runtime_error("it cannot use write-ahead logging (journal mode stays '" + mode +
                             "')");
  }
  db.exec(kFullSync);
  db.exec(kForeignKeys);
}

std::size_t page_size(Database& db) {
  return static_cast<std::size_t>(db.query_int64("PRAGMA page_size"));
}

void migrate(Database& db, const UpgradeObserver& upgraded) {
  const int first = read_version(db);
  for (int step = first; step < schema_version(); step = read_version(db)) {
    try {
      apply(db, step);
    } catch (const std::exception& error) {
      throw std::runtime_error("upgrading it to schema version " + std::to_string(step + 1) +
                               " failed: " + error.what());
    }
    // A new file is made, not upgraded: told once, below.
    if (upgraded && first > 0) {
      upgraded(step, step + 1);
    }
  }
  if (upgraded && first == 0) {
    upgraded(0, schema_version());
  }
}

void require_current(Database& db) {
  if (const int version = read_version(db); version < schema_version()) {
    throw OutdatedSchema(version, schema_version());
  }
}

void refuse_sandbox_file(Database& db) {
  if (db.query_int64("PRAGMA application_id") == kSandboxApplicationId) {
    throw std::runtime_error(
        "it is the sandbox's store: what it holds are the pretend payments of `topup-bot "
        "sandbox`, not real money. Give [store] accounts a file of its own");
  }
}

void mark_sandbox_file(Database& db) {
  if (db.query_int64("PRAGMA application_id") != kSandboxApplicationId) {
    db.exec("PRAGMA application_id = " + std::to_string(kSandboxApplicationId));
  }
}

}  // namespace host::store::sqlite
