#include "host/coordination/pg_coordination.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "host/coordination/leased_turns.hpp"
#include "host/postgres/client.hpp"
#include "host/text/holder_name.hpp"

namespace host::coordination {
namespace {

using postgres::Statement;

// Held while a host makes the tables ("topupcoo" in ASCII), and the lead in polling ("topuppol").
constexpr std::int64_t kSchemaLock = 0x746f707570636f6f;
constexpr std::int64_t kLeadLock = 0x746f707570706f6c;

constexpr auto kForgetEvery = std::chrono::hours(1);

// One row an update, never deleted before it has been handled and remembered (or abandoned) for
// remember_handled. `until` is, while taken, the end of its holder's lease; once handled, when it
// is forgotten. The partial index serves the look for a chat's earlier updates still taken.
constexpr const char* kUpdatesTable =
    "CREATE TABLE IF NOT EXISTS topup_chat_updates ("
    "chat_id bigint NOT NULL, "
    "update_id bigint NOT NULL, "
    "holder text NOT NULL, "
    "handled boolean NOT NULL, "
    "until timestamptz NOT NULL, "
    "PRIMARY KEY (chat_id, update_id))";
constexpr const char* kTakenIndex =
    "CREATE INDEX IF NOT EXISTS topup_chat_updates_taken "
    "ON topup_chat_updates (chat_id, update_id) WHERE NOT handled";
// One row a host, its announcement, which ends at `until`.
constexpr const char* kHostsTable =
    "CREATE TABLE IF NOT EXISTS topup_hosts (holder text PRIMARY KEY, until timestamptz NOT NULL)";
// What an earlier build kept: one turn row an update deleted at its end, and each chat's highest
// handled update. Asked first: a drop of what is missing would log a notice at every start.
constexpr const char* kHasEarlierTables =
    "SELECT EXISTS (SELECT FROM pg_tables WHERE schemaname = current_schema() "
    "AND tablename IN ('topup_chat_turns', 'topup_chat_handled'))";
constexpr const char* kDropEarlierTables =
    "DROP TABLE IF EXISTS topup_chat_turns, topup_chat_handled";

// Takes the update's lease: a new row, or the row of a lease that lapsed, or this host's own. The
// insert's conflict decides on the row's newest version, so a concurrent end is either seen (the
// row is handled) or comes after this take; `handled` below reads the statement's snapshot, which
// may be older: then it says "held", and the caller asks again. Returns (taken, handled, first):
// first when no earlier update of the chat holds a live lease. $1 chat, $2 update, $3 this host,
// $4 lease in ms.
const Statement kTakeTurn("coordination_take_turn", R"sql(
WITH taken AS (
  INSERT INTO topup_chat_updates AS u (chat_id, update_id, holder, handled, until)
  VALUES ($1::bigint, $2::bigint, $3::text, false, now() + $4::bigint * interval '1 millisecond')
  ON CONFLICT (chat_id, update_id) DO UPDATE
    SET holder = excluded.holder, until = excluded.until
    WHERE NOT u.handled AND (u.until < now() OR u.holder = excluded.holder)
  RETURNING 1
)
SELECT EXISTS (SELECT FROM taken), EXISTS (
  SELECT FROM topup_chat_updates
  WHERE chat_id = $1::bigint AND update_id = $2::bigint AND handled), NOT EXISTS (
  SELECT FROM topup_chat_updates
  WHERE chat_id = $1::bigint AND update_id < $2::bigint AND NOT handled AND until >= now())
)sql");

// Renews this host's lease and tells whether it is the chat's first live one. Returns (mine,
// first); not mine means that another host took the update over, or it was handled.
const Statement kLookTurn("coordination_look_turn", R"sql(
WITH mine AS (
  UPDATE topup_chat_updates SET until = now() + $4::bigint * interval '1 millisecond'
  WHERE chat_id = $1::bigint AND update_id = $2::bigint AND holder = $3::text AND NOT handled
  RETURNING 1
)
SELECT EXISTS (SELECT FROM mine), NOT EXISTS (
  SELECT FROM topup_chat_updates
  WHERE chat_id = $1::bigint AND update_id < $2::bigint AND NOT handled AND until >= now())
)sql");

// Records the update as handled, unless another host holds it: also when this host's take had
// no answer, or its lease lapsed and nobody took it over. $5 how long it is remembered, in ms.
const Statement kEndTurn("coordination_end_turn", R"sql(
INSERT INTO topup_chat_updates AS u (chat_id, update_id, holder, handled, until)
VALUES ($1::bigint, $2::bigint, $3::text, true, now() + $4::bigint * interval '1 millisecond')
ON CONFLICT (chat_id, update_id) DO UPDATE
  SET handled = true, until = excluded.until
  WHERE NOT u.handled AND (u.holder = excluded.holder OR u.until < now())
)sql");

// Announces this host until a lease from now and counts the live hosts, this one included; the
// rows of hosts gone for a lease are dropped. The count reads the statement's snapshot, which
// holds every announcement committed before the statement began. $1 this host, $2 lease in ms.
const Statement kAnnounceHost("coordination_announce_host", R"sql(
WITH announced AS (
  INSERT INTO topup_hosts AS h (holder, until)
  VALUES ($1::text, now() + $2::bigint * interval '1 millisecond')
  ON CONFLICT (holder) DO UPDATE SET until = excluded.until
  RETURNING 1
), gone AS (
  DELETE FROM topup_hosts
  WHERE holder <> $1::text AND until < now() - $2::bigint * interval '1 millisecond'
  RETURNING 1
)
SELECT 1 + count(*) FROM topup_hosts WHERE holder <> $1::text AND until >= now()
)sql");

// A handled update once it need not be remembered, and a taken one abandoned for as long.
const Statement kForget("coordination_forget",
                        "DELETE FROM topup_chat_updates "
                        "WHERE until < now() - CASE WHEN handled THEN interval '0' "
                        "ELSE $1::bigint * interval '1 millisecond' END");

bool is_true(const postgres::Value& cell) {
  return cell == "t";
}

class PgTurnStore final : public TurnStore {
 public:
  PgTurnStore(std::shared_ptr<postgres::Pool> pool, std::string holder, CoordinationOptions options)
      : pool_(std::move(pool)),
        holder_(std::move(holder)),
        options_(options),
        next_forget_(std::chrono::steady_clock::now() + kForgetEvery) {}

  awaitable<Taken> take(std::int64_t chat_id, std::int64_t update_id) override {
    co_await forget_if_due();
    const auto taken =
        co_await pool_->query(kTakeTurn(chat_id, update_id, holder_, options_.turn_lease.count()));
    const auto& row = taken.rows.at(0);
    if (is_true(row.at(0))) {
      co_return is_true(row.at(2)) ? Taken::first : Taken::taken;
    }
    co_return is_true(row.at(1)) ? Taken::handled : Taken::held;
  }

  awaitable<Standing> look(std::int64_t chat_id, std::int64_t update_id) override {
    const auto turn =
        co_await pool_->query(kLookTurn(chat_id, update_id, holder_, options_.turn_lease.count()));
    const auto& row = turn.rows.at(0);
    co_return !is_true(row.at(0)) ? Standing::lost
                                  : (is_true(row.at(1)) ? Standing::first : Standing::waiting);
  }

  awaitable<void> end(std::int64_t chat_id, std::int64_t update_id) override {
    co_await pool_->query(kEndTurn(chat_id, update_id, holder_, options_.remember_handled.count()));
  }

 private:
  awaitable<void> forget_if_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_forget_) {
      co_return;
    }
    next_forget_ = now + kForgetEvery;
    co_await pool_->query(kForget(options_.remember_handled.count()));
  }

  std::shared_ptr<postgres::Pool> pool_;
  std::string holder_;
  CoordinationOptions options_;
  std::chrono::steady_clock::time_point next_forget_;
};

class PgPresenceStore final : public PresenceStore {
 public:
  PgPresenceStore(std::shared_ptr<postgres::Pool> pool, std::string holder)
      : pool_(std::move(pool)), holder_(std::move(holder)) {}

  awaitable<std::int64_t> announce(std::chrono::milliseconds lease) override {
    const auto live = co_await pool_->query(kAnnounceHost(holder_, lease.count()));
    co_return std::stoll(live.rows.at(0).at(0).value());
  }

 private:
  std::shared_ptr<postgres::Pool> pool_;
  std::string holder_;
};

// The lead is a session-level advisory lock on a connection of its own: the server frees it the
// moment that connection ends, also when the host is killed. A standby keeps its connection and
// asks again on it.
class PgLeadership final : public Leadership {
 public:
  explicit PgLeadership(std::shared_ptr<postgres::Pool> pool) : pool_(std::move(pool)) {}

  awaitable<bool> try_lead() override {
    if (leading_ && connection_->is_open()) {
      co_return true;
    }
    leading_ = false;
    if (!connection_ || !connection_->is_open()) {
      connection_.reset();
      connection_.emplace(co_await pool_->hold());
    }
    const auto locked =
        co_await connection_->query(postgres::sql("SELECT pg_try_advisory_lock($1)", kLeadLock));
    leading_ = is_true(locked.rows.at(0).at(0));
    co_return leading_;
  }

  awaitable<void> lost() override {
    if (leading_) {
      co_await connection_->lost();
      leading_ = false;
    }
  }

  // Unlocks first: the server frees a closed session's lock only once it has seen the close, and
  // another host may ask at once.
  awaitable<void> release() override {
    if (!leading_) {
      co_return;
    }
    leading_ = false;
    std::exception_ptr failure;
    try {
      co_await connection_->query(postgres::sql("SELECT pg_advisory_unlock($1)", kLeadLock));
    } catch (...) {
      failure = std::current_exception();
    }
    connection_->close();  // a waiting lost() completes
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

 private:
  std::shared_ptr<postgres::Pool> pool_;
  std::optional<postgres::Connection> connection_;
  bool leading_ = false;
};

}  // namespace

awaitable<Coordination> open_pg_coordination(executor ex, std::string uri, Logger& log,
                                             CoordinationOptions options) {
  try {
    auto pool = std::make_shared<postgres::Pool>(
        ex, postgres::PoolSettings{.uri = std::move(uri), .connections = 2}, log);
    {
      // Under a lock of a connection of its own: hosts starting at once make the tables once.
      auto connection = co_await pool->hold();
      co_await connection.query(postgres::sql("SELECT pg_advisory_lock($1)", kSchemaLock));
      co_await connection.query(postgres::sql(kUpdatesTable));
      co_await connection.query(postgres::sql(kTakenIndex));
      co_await connection.query(postgres::sql(kHostsTable));
      const auto earlier = co_await connection.query(postgres::sql(kHasEarlierTables));
      if (is_true(earlier.rows.at(0).at(0))) {
        co_await connection.query(postgres::sql(kDropEarlierTables));
      }
    }
    const auto holder = holder_name();
    auto presence = co_await Presence::announce(ex, std::make_shared<PgPresenceStore>(pool, holder),
                                                options.presence_lease);
    Coordination coordination;
    coordination.turns =
        std::make_unique<LeasedTurns>(ex, std::make_shared<PgTurnStore>(pool, holder, options),
                                      std::move(presence), options, log);
    coordination.leadership = std::make_unique<PgLeadership>(pool);
    co_return coordination;
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("coordination of the hosts on PostgreSQL: ") +
                             error.what());
  }
}

}  // namespace host::coordination
