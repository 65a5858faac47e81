#include "host/coordination/pg_coordination.hpp"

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

// A chat's last handled update counts for a day: Telegram may start its update ids afresh, lower,
// after a week without updates, and a stale record must not make new updates look repeated.
constexpr auto kForgetHandledEvery = std::chrono::hours(1);

// The turns waiting or in progress, one row an update, and each chat's last handled update.
constexpr const char* kTurnsTable =
    "CREATE TABLE IF NOT EXISTS topup_chat_turns ("
    "chat_id bigint NOT NULL, "
    "update_id bigint NOT NULL, "
    "holder text NOT NULL, "
    "lease_until timestamptz NOT NULL, "
    "PRIMARY KEY (chat_id, update_id))";
constexpr const char* kHandledTable =
    "CREATE TABLE IF NOT EXISTS topup_chat_handled ("
    "chat_id bigint PRIMARY KEY, "
    "update_id bigint NOT NULL, "
    "handled_at timestamptz NOT NULL)";

// Registers the update's turn, unless the chat handled it (or a later one) within the day. A row
// left by a host whose lease ended is taken over; one a live host holds (the same update
// delivered twice at once) is left to it. Returns (handled, taken). $1 chat, $2 update, $3 this
// host, $4 lease in ms.
const Statement kTakeTurn("coordination_take_turn", R"sql(
WITH handled AS (
  SELECT FROM topup_chat_handled
  WHERE chat_id = $1::bigint AND update_id >= $2::bigint AND handled_at > now() - interval '1 day'
), taken AS (
  INSERT INTO topup_chat_turns AS t (chat_id, update_id, holder, lease_until)
  SELECT $1::bigint, $2::bigint, $3::text, now() + $4::bigint * interval '1 millisecond'
  WHERE NOT EXISTS (SELECT FROM handled)
  ON CONFLICT (chat_id, update_id) DO UPDATE
    SET holder = excluded.holder, lease_until = excluded.lease_until
    WHERE t.lease_until < now()
  RETURNING 1
)
SELECT EXISTS (SELECT FROM handled), EXISTS (SELECT FROM taken)
)sql");

// Renews this host's turn and tells whether it is the chat's first live one. Returns (mine,
// first); not mine means that the lease ended and another host took the update over.
const Statement kMyTurn("coordination_my_turn", R"sql(
WITH mine AS (
  UPDATE topup_chat_turns SET lease_until = now() + $4::bigint * interval '1 millisecond'
  WHERE chat_id = $1::bigint AND update_id = $2::bigint AND holder = $3::text
  RETURNING 1
)
SELECT EXISTS (SELECT FROM mine), NOT EXISTS (
  SELECT FROM topup_chat_turns
  WHERE chat_id = $1::bigint AND update_id < $2::bigint AND lease_until >= now())
)sql");

// Ends the turn (and drops the chat's turns whose hosts died) and records the update as handled.
// A record older than a day is replaced whatever its id.
const Statement kEndTurn("coordination_end_turn", R"sql(
WITH ended AS (
  DELETE FROM topup_chat_turns
  WHERE chat_id = $1::bigint
    AND ((update_id = $2::bigint AND holder = $3::text) OR lease_until < now())
)
INSERT INTO topup_chat_handled AS h (chat_id, update_id, handled_at)
VALUES ($1::bigint, $2::bigint, now())
ON CONFLICT (chat_id) DO UPDATE SET
  update_id = CASE WHEN h.handled_at < now() - interval '1 day' THEN excluded.update_id
                   ELSE greatest(h.update_id, excluded.update_id) END,
  handled_at = now()
)sql");

const Statement kForgetHandled(
    "coordination_forget_handled",
    "DELETE FROM topup_chat_handled WHERE handled_at < now() - interval '2 days'");

bool is_true(const postgres::Value& cell) {
  return cell == "t";
}

class PgTurns final : public LeasedTurns {
 public:
  PgTurns(std::shared_ptr<postgres::Pool> pool, std::string holder, CoordinationOptions options)
      : LeasedTurns(options),
        pool_(std::move(pool)),
        holder_(std::move(holder)),
        next_forget_(std::chrono::steady_clock::now() + kForgetHandledEvery) {}

  awaitable<void> end(std::int64_t chat_id, std::int64_t update_id) override {
    co_await pool_->query(kEndTurn(chat_id, update_id, holder_));
  }

 private:
  awaitable<Taken> take(std::int64_t chat_id, std::int64_t update_id) override {
    co_await forget_if_due();
    const auto taken =
        co_await pool_->query(kTakeTurn(chat_id, update_id, holder_, options_.turn_lease.count()));
    const auto& row = taken.rows.at(0);
    co_return is_true(row.at(0)) ? Taken::handled
                                 : (is_true(row.at(1)) ? Taken::taken : Taken::held);
  }

  awaitable<Standing> look(std::int64_t chat_id, std::int64_t update_id) override {
    const auto turn =
        co_await pool_->query(kMyTurn(chat_id, update_id, holder_, options_.turn_lease.count()));
    const auto& row = turn.rows.at(0);
    co_return !is_true(row.at(0)) ? Standing::lost
                                  : (is_true(row.at(1)) ? Standing::first : Standing::waiting);
  }

  awaitable<void> forget_if_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_forget_) {
      co_return;
    }
    next_forget_ = now + kForgetHandledEvery;
    co_await pool_->query(kForgetHandled());
  }

  std::shared_ptr<postgres::Pool> pool_;
  std::string holder_;
  std::chrono::steady_clock::time_point next_forget_;
};

// The lead is a session-level advisory lock on a connection of its own: the server frees it the
// moment that connection ends, also when the host is killed.
class PgLeadership final : public Leadership {
 public:
  explicit PgLeadership(std::shared_ptr<postgres::Pool> pool) : pool_(std::move(pool)) {}

  awaitable<bool> try_lead() override {
    if (connection_ && connection_->is_open()) {
      co_return true;
    }
    connection_.reset();
    auto connection = co_await pool_->hold();
    const auto locked =
        co_await connection.query(postgres::sql("SELECT pg_try_advisory_lock($1)", kLeadLock));
    if (!is_true(locked.rows.at(0).at(0))) {
      co_return false;  // another host's; closing the connection costs that host nothing
    }
    connection_.emplace(std::move(connection));
    co_return true;
  }

  awaitable<void> lost() override {
    if (connection_) {
      co_await connection_->lost();
    }
  }

  awaitable<void> release() override {
    if (connection_) {
      connection_->close();
    }
    co_return;
  }

 private:
  std::shared_ptr<postgres::Pool> pool_;
  std::optional<postgres::Connection> connection_;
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
      co_await connection.query(postgres::sql(kTurnsTable));
      co_await connection.query(postgres::sql(kHandledTable));
    }
    Coordination coordination;
    coordination.turns = std::make_unique<PgTurns>(pool, holder_name(), options);
    coordination.leadership = std::make_unique<PgLeadership>(pool);
    co_return coordination;
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("coordination of the hosts on PostgreSQL: ") +
                             error.what());
  }
}

}  // namespace host::coordination
