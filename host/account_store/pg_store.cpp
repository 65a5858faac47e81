#include "host/account_store/pg_store.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/account_store/money.hpp"
#include "host/account_store/pg_schema.hpp"
#include "host/errors.hpp"
#include "host/postgres/client.hpp"
#include "host/text/holder_name.hpp"
#include "host/text/time.hpp"

namespace host::store {
namespace {

namespace asio = boost::asio;
using postgres::Statement;

const Statement kCountKeys("store_count_keys", "SELECT count(*) FROM keys WHERE tg_id = $1");
const Statement kFindAccount("store_find_account",
                             "SELECT balance, trial FROM accounts WHERE tg_id = $1");
const Statement kInsertAccount("store_insert_account",
                               "INSERT INTO accounts (tg_id, balance, trial) VALUES ($1, $2, $3) "
                               "ON CONFLICT (tg_id) DO NOTHING");
// Creates the account when missing, so a credit is never lost for want of a record.
const Statement kAddToBalance(
    "store_add_to_balance",
    "INSERT INTO accounts (tg_id, balance) VALUES ($1, $2) "
    "ON CONFLICT (tg_id) DO UPDATE SET balance = accounts.balance + excluded.balance");
const Statement kInsertPayment(
    "store_insert_payment",
    "INSERT INTO payments (tg_id, amount, provider, provider_payment_id) "
    "VALUES ($1, $2, $3, $4)");
// The whole credit in one statement: one round trip, and one unit that group commit can share a
// transaction with others'. A duplicate is no error here, so it never takes its group down (a
// plain insert's unique violation would abort every credit of the group), and statements
// pipelined together could not have seen each other's outcome.
// The insert-or-nothing on the payment's key decides: only the row it inserted feeds the balance
// and the message. A key seen before comes back with the user and amount it was credited with; no
// row at all means that its first credit committed after this statement's snapshot was taken (the
// insert waited for it), and the caller looks again.
// Its command tag says SELECT whatever it wrote: it wrote when its first row says credited.
bool credit_wrote(const postgres::Result& result) {
  return !result.rows.empty() && !result.rows.front().empty() && result.rows.front().front() == "t";
}

const Statement kCredit("store_credit", R"sql(
WITH new_payment AS (
  INSERT INTO payments (tg_id, amount, provider, provider_payment_id, reason)
  VALUES ($1::bigint, $2::bigint, $3::text, $4::text, $7::text)
  ON CONFLICT (provider, provider_payment_id) DO NOTHING
  RETURNING id
), credit AS (
  INSERT INTO accounts (tg_id, balance)
  SELECT $1::bigint, $2::bigint FROM new_payment
  ON CONFLICT (tg_id) DO UPDATE SET balance = accounts.balance + excluded.balance
), message AS (
  INSERT INTO outbox (chat_id, text, payment_id, created_ms)
  SELECT $1::bigint, $5::text, id, $6::bigint FROM new_payment WHERE $5::text IS NOT NULL
)
SELECT true, NULL::bigint, NULL::bigint FROM new_payment
UNION ALL
SELECT false, tg_id, amount FROM payments
WHERE provider = $3::text AND provider_payment_id = $4::text AND NOT EXISTS (SELECT FROM new_payment)
)sql",
                        credit_wrote);
// The whole refund in one statement, as a credit: the refund row is inserted once for the payment
// under the key, and only the row it inserted feeds the debit and the message. A key refunded
// before comes back as a duplicate, an unknown key as no row.
bool refund_wrote(const postgres::Result& result) {
  return !result.rows.empty() && !result.rows.front().empty() &&
         result.rows.front().front() == "refunded";
}

const Statement kRefund("store_refund", R"sql(
WITH paid AS (
  SELECT id, tg_id, amount FROM payments WHERE provider = $1::text AND provider_payment_id = $2::text
), new_refund AS (
  INSERT INTO refunds (payment_id, tg_id, amount, reason)
  SELECT id, tg_id, amount, $3::text FROM paid
  ON CONFLICT (payment_id) DO NOTHING
  RETURNING tg_id, amount
), debit AS (
  INSERT INTO accounts (tg_id, balance) SELECT tg_id, -amount FROM new_refund
  ON CONFLICT (tg_id) DO UPDATE SET balance = accounts.balance + excluded.balance
  RETURNING balance
), message AS (
  INSERT INTO outbox (chat_id, text, created_ms)
  SELECT tg_id, $4::text, $5::bigint FROM new_refund WHERE $4::text IS NOT NULL
)
SELECT 'refunded', n.tg_id, n.amount, d.balance FROM new_refund n, debit d
UNION ALL
SELECT 'duplicate', tg_id, amount, NULL::bigint FROM paid WHERE NOT EXISTS (SELECT FROM new_refund)
)sql",
                        refund_wrote);
const Statement kStoredRefund("store_stored_refund", R"sql(
SELECT r.tg_id, r.amount, r.reason,
       to_char(r.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')
FROM refunds r JOIN payments p ON p.id = r.payment_id
WHERE p.provider = $1 AND p.provider_payment_id = $2
)sql");
const Statement kFindPayment(
    "store_find_payment",
    "SELECT tg_id, amount FROM payments WHERE provider = $1 AND provider_payment_id = $2");
// The payment under a key, its time as the SQLite store writes it: ISO 8601 in UTC.
const Statement kStoredPayment("store_stored_payment", R"sql(
SELECT tg_id, amount, provider, provider_payment_id,
       to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'), reason
FROM payments WHERE provider = $1 AND provider_payment_id = $2
)sql");
// The account and its payments in one statement, so one snapshot; by payment id, the order of
// insertion, which created_at cannot break ties for.
const Statement kAccountWithPayments("store_account_with_payments", R"sql(
SELECT a.balance, a.trial, p.amount, p.provider, p.provider_payment_id,
       to_char(p.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"'), p.reason
FROM accounts a LEFT JOIN payments p ON p.tg_id = a.tg_id
WHERE a.tg_id = $1
ORDER BY p.id
)sql");

// Claims the oldest due messages that no other store holds, and none that would overtake an
// earlier message of its chat. `locked` takes the due messages whose chat has no earlier message
// held by another store (so that one host's held chats do not fill the head of another's claims),
// skipping rows that a concurrent claim has locked; `due` then keeps those whose every earlier
// pending message of the chat is this store's already or locked here too: an earlier message
// that was skipped (another claim is taking it) or that became held after this statement's
// snapshot holds its chat back. `due` looks for that earlier message in the chat's pending index,
// one message at a time (a subquery with LIMIT 1): as an anti-join the planner would hash every
// pending row. Every hold is timed by the server's clock (`clock`, Unix milliseconds), which all
// hosts share. $1 limit, $2 hold in ms, $3 this store.
const Statement kClaimMessages("store_claim_messages", R"sql(
WITH clock AS MATERIALIZED (
  SELECT (extract(epoch FROM now()) * 1000)::bigint AS now_ms
), locked AS MATERIALIZED (
  SELECT o.id, o.chat_id FROM outbox o
  WHERE o.state = 'pending' AND o.claimed_until <= (SELECT now_ms FROM clock)
    AND NOT EXISTS (
      SELECT FROM outbox e
      WHERE e.chat_id = o.chat_id AND e.state = 'pending' AND e.id < o.id
        AND e.claimed_until > (SELECT now_ms FROM clock)
        AND e.claimed_by IS DISTINCT FROM $3::text)
  ORDER BY o.id
  LIMIT $1
  FOR UPDATE OF o SKIP LOCKED
), due AS (
  SELECT l.id FROM locked l
  LEFT JOIN LATERAL (
    SELECT e.id FROM outbox e
    WHERE e.chat_id = l.chat_id AND e.state = 'pending' AND e.id < l.id
      AND NOT (e.claimed_until > (SELECT now_ms FROM clock)
               AND e.claimed_by IS NOT DISTINCT FROM $3::text)
      AND e.id NOT IN (SELECT id FROM locked)
    LIMIT 1
  ) earlier ON true
  WHERE earlier.id IS NULL
)
UPDATE outbox o SET claimed_until = (SELECT now_ms FROM clock) + $2::bigint, claimed_by = $3::text
FROM due WHERE o.id = due.id
RETURNING o.id, o.chat_id, o.text, o.attempts, o.created_ms
)sql");
// $1 the ids, $2 hold in ms, $3 this store.
const Statement kExtendClaims("store_extend_claims", R"sql(
UPDATE outbox SET claimed_until = (extract(epoch FROM now()) * 1000)::bigint + $2::bigint
WHERE id = ANY($1::bigint[]) AND state = 'pending' AND claimed_by = $3::text
RETURNING id
)sql");
const Statement kMarkSent("store_mark_sent",
                          "UPDATE outbox SET state = 'sent', done_ms = $2 "
                          "WHERE id = ANY($1::bigint[]) AND state = 'pending'");
const Statement kMarkFailed("store_mark_failed",
                            "UPDATE outbox SET state = 'failed', done_ms = $3, last_error = $2, "
                            "attempts = attempts + 1 WHERE id = $1 AND state = 'pending'");
const Statement kRetryMessage("store_retry_message",
                              "UPDATE outbox SET attempts = attempts + 1, last_error = $2 "
                              "WHERE id = $1 AND state = 'pending'");
const Statement kPruneSent("store_prune_sent",
                           "DELETE FROM outbox WHERE state = 'sent' AND done_ms < $1");
// Off the index of the waiting messages alone: ids are in the order of creation, so the lowest
// waiting id is the oldest waiting message.
const Statement kOutboxBacklog("store_outbox_backlog", R"sql(
SELECT count(*),
       (SELECT created_ms FROM outbox WHERE state = 'pending' ORDER BY id LIMIT 1)
FROM outbox WHERE state = 'pending'
)sql");
const Statement kOutboxStats("store_outbox_stats", R"sql(
SELECT count(*) FILTER (WHERE state = 'pending'),
       min(created_ms) FILTER (WHERE state = 'pending'),
       count(*) FILTER (WHERE state = 'sent'),
       count(*) FILTER (WHERE state = 'failed')
FROM outbox
)sql");

// How often a statement that was not committed is run again before its caller is told.
constexpr int kAttempts = 8;
// A schema step may rewrite a large table, and pruning after a long outage may delete many rows:
// they get longer than a caller's operation.
constexpr auto kMigrationTimeout = std::chrono::minutes(10);
constexpr std::chrono::milliseconds kHousekeepingTimeout = std::chrono::minutes(5);

// Sure not to have committed, and worth another try: another caller's failure took down the
// transaction this one shared (Aborted), the server gave up this transaction in a deadlock or a
// serialization failure, which PostgreSQL asks the client to retry, or a statement was cancelled
// (57014): a cancel request sent for an earlier statement whose deadline passed can reach the
// server only once that one has finished, and cancel the next statement of the connection.
bool not_committed(const postgres::Error& error) {
  return dynamic_cast<const postgres::Aborted*>(&error) != nullptr || error.sqlstate() == "40P01" ||
         error.sqlstate() == "40001" || error.sqlstate() == "57014";
}

std::int64_t integer(const postgres::Value& cell) {
  return std::stoll(cell.value());
}

// PostgreSQL's text form of a bigint[].
std::string id_array(const std::vector<std::int64_t>& ids) {
  std::string text = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    text += (i == 0 ? "" : ",") + std::to_string(ids[i]);
  }
  return text + "}";
}

}  // namespace

struct PgStore::Opening {};

PgStore::PgStore(const Opening&, executor ex, const std::string& uri, Logger& log,
                 const PgStoreOptions& options)
    : ex_(std::move(ex)),
      call_timeout_(options.limits.call_timeout),
      holder_(holder_name()),
      pool_(std::make_unique<postgres::Pool>(
          ex_,
          postgres::PoolSettings{
              .uri = uri,
              .connections = options.connections,
              .connect = postgres::within(options.limits, {.group_commit = options.group_commit,
                                                           .on_commit = options.on_commit}),
              .reconnect = options.limits.reconnect,
              .max_waiting = options.limits.max_waiting},
          log)) {}

PgStore::~PgStore() = default;

awaitable<std::unique_ptr<PgStore>> PgStore::open(std::string uri, Logger& log,
                                                  PgStoreOptions options) {
  auto ex = co_await asio::this_coro::executor;
  std::string failure;
  try {
    // A connection of its own for the migrations' transaction, made before the pool, so that a
    // server that cannot be reached is one error here rather than each connection's warnings.
    auto connection = co_await postgres::Connection::open(
        ex, uri, log,
        postgres::within(options.limits, {.query_timeout = kMigrationTimeout,
                                          .statement_timeout = std::chrono::milliseconds(0)}));
    if (options.access == StoreAccess::upgrade) {
      co_await pg::migrate(connection, options.on_upgrade);
    } else {
      co_await pg::require_current(connection);
    }
    co_return std::make_unique<PgStore>(Opening{}, ex, uri, log, options);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  throw std::runtime_error("account store: cannot open the PostgreSQL database: " + failure);
}

template <class T>
awaitable<T> PgStore::on_store(awaitable<T> work) {
  const auto caller = co_await asio::this_coro::executor;
  if (caller == ex_) {
    co_return co_await std::move(work);
  }
  co_return co_await asio::co_spawn(ex_, std::move(work), asio::use_awaitable);
}

// Runs again only what surely did not commit; for a credit that is safe, and would stay safe even
// had the first attempt committed, since the insert-or-nothing on the payment's key credits a key
// once. A statement whose connection broke while it was in flight may have committed: it is
// reported, not run again blindly, and its caller's own retry (a provider delivers a notification
// again until it is answered 200) meets that insert-or-nothing and credits nothing more.
awaitable<postgres::Result> PgStore::run(std::string_view operation, postgres::Query query,
                                         Deadline deadline) {
  for (int attempt = 1;; ++attempt) {
    std::string failure;
    bool may_pass = false;
    try {
      co_return co_await pool_->query(query, deadline);
    } catch (const postgres::Error& error) {
      if (not_committed(error) && attempt < kAttempts &&
          std::chrono::steady_clock::now() < deadline) {
        continue;
      }
      failure = error.what();
      may_pass = postgres::unavailable(error) || not_committed(error);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    const auto text = "account store: " + std::string(operation) + " failed: " + failure;
    if (may_pass) {
      throw Unavailable(text);
    }
    throw std::runtime_error(text);
  }
}

awaitable<postgres::Result> PgStore::run(std::string_view operation, postgres::Query query) {
  return run(operation, std::move(query), deadline());
}

PgStore::Deadline PgStore::deadline() const {
  return std::chrono::steady_clock::now() + call_timeout_;
}

awaitable<std::int64_t> PgStore::count_here(std::string_view operation, postgres::Query query) {
  const auto result = co_await run(operation, std::move(query));
  co_return integer(result.rows.at(0).at(0));
}

awaitable<void> PgStore::write_here(std::string_view operation, postgres::Query query) {
  co_await run(operation, std::move(query));
}

awaitable<std::int64_t> PgStore::get_key_count(std::int64_t tg_id) {
  auto work = count_here("get_key_count", kCountKeys(tg_id));
  co_return co_await on_store(std::move(work));
}

awaitable<bool> PgStore::check_connection_exists(std::int64_t tg_id) {
  auto work = run("check_connection_exists", kFindAccount(tg_id));
  const auto found = co_await on_store(std::move(work));
  co_return !found.rows.empty();
}

awaitable<void> PgStore::add_connection(std::int64_t tg_id, double balance, int trial,
                                        Session /*session*/) {
  auto work = write_here("add_connection", kInsertAccount(tg_id, to_kopecks(balance), trial));
  co_await on_store(std::move(work));
}

awaitable<void> PgStore::add_payment(std::int64_t user_id, double amount, std::string provider,
                                     std::string provider_payment_id) {
  auto work =
      write_here("add_payment", kInsertPayment(user_id, to_kopecks(amount), std::move(provider),
                                               std::move(provider_payment_id)));
  co_await on_store(std::move(work));
}

awaitable<void> PgStore::update_balance(std::int64_t user_id, double amount) {
  auto work = write_here("update_balance", kAddToBalance(user_id, to_kopecks(amount)));
  co_await on_store(std::move(work));
}

awaitable<bool> PgStore::credit_here(PaymentRecord payment, std::int64_t kopecks,
                                     std::int64_t now_ms) {
  const auto until = deadline();
  auto found =
      co_await run("credit_payment",
                   kCredit(payment.user_id, kopecks, payment.provider, payment.provider_payment_id,
                           payment.success_message, now_ms, payment.reason),
                   until);
  if (found.rows.empty()) {
    found = co_await run("credit_payment",
                         kFindPayment(payment.provider, payment.provider_payment_id), until);
  }
  // The credit's row leads with whether it inserted the payment; the look-up's holds only the
  // user and amount, as the credit's does after it.
  const auto& row = found.rows.at(0);
  if (row.size() == 3 && row[0] == "t") {
    co_return true;
  }
  const auto user_id = integer(row.at(row.size() - 2));
  const auto amount = integer(row.at(row.size() - 1));
  if (user_id != payment.user_id || amount != kopecks) {
    throw CreditConflict(payment, user_id, amount);
  }
  co_return false;
}

awaitable<bool> PgStore::credit_payment(PaymentRecord payment) {
  const auto kopecks = to_kopecks(payment.amount);
  auto work = credit_here(std::move(payment), kopecks, unix_ms());
  co_return co_await on_store(std::move(work));
}

awaitable<RefundResult> PgStore::refund_payment(RefundRecord refund) {
  auto work = run("refund_payment",
                  kRefund(std::move(refund.provider), std::move(refund.provider_payment_id),
                          std::move(refund.reason), std::move(refund.message), unix_ms()));
  const auto found = co_await on_store(std::move(work));
  if (found.rows.empty()) {
    co_return RefundResult{};
  }
  const auto& row = found.rows[0];
  RefundResult result{
      .outcome = row.at(0) == "refunded" ? RefundOutcome::refunded : RefundOutcome::duplicate,
      .user_id = integer(row.at(1)),
      .amount = to_roubles(integer(row.at(2)))};
  if (row.at(3)) {
    result.balance = to_roubles(integer(row[3]));
  }
  co_return result;
}

awaitable<std::optional<StoredRefund>> PgStore::find_refund(std::string provider,
                                                            std::string provider_payment_id) {
  auto work =
      run("find_refund", kStoredRefund(std::move(provider), std::move(provider_payment_id)));
  const auto found = co_await on_store(std::move(work));
  if (found.rows.empty()) {
    co_return std::nullopt;
  }
  const auto& row = found.rows[0];
  co_return StoredRefund{.user_id = integer(row.at(0)),
                         .amount = to_roubles(integer(row.at(1))),
                         .reason = row.at(2),
                         .created_at = row.at(3).value()};
}

awaitable<std::vector<OutboxMessage>> PgStore::claim_here(std::size_t limit,
                                                          std::chrono::milliseconds hold) {
  const auto result = co_await run(
      "claim_messages", kClaimMessages(static_cast<std::int64_t>(limit), hold.count(), holder_));
  std::vector<OutboxMessage> claimed;
  claimed.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    claimed.push_back(OutboxMessage{.id = integer(row.at(0)),
                                    .chat_id = integer(row.at(1)),
                                    .text = row.at(2).value(),
                                    .attempts = static_cast<int>(integer(row.at(3))),
                                    .created_ms = integer(row.at(4))});
  }
  // RETURNING gives the rows in no promised order.
  std::sort(claimed.begin(), claimed.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  co_return claimed;
}

awaitable<std::vector<OutboxMessage>> PgStore::claim_messages(std::size_t limit,
                                                              std::chrono::milliseconds hold) {
  auto work = claim_here(limit, hold);
  co_return co_await on_store(std::move(work));
}

awaitable<std::vector<std::int64_t>> PgStore::extend_here(std::vector<std::int64_t> ids,
                                                          std::chrono::milliseconds hold) {
  const auto result =
      co_await run("extend_claims", kExtendClaims(id_array(ids), hold.count(), holder_));
  std::vector<std::int64_t> extended;
  extended.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    extended.push_back(integer(row.at(0)));
  }
  co_return extended;
}

awaitable<std::vector<std::int64_t>> PgStore::extend_claims(std::vector<std::int64_t> ids,
                                                            std::chrono::milliseconds hold) {
  auto work = extend_here(std::move(ids), hold);
  co_return co_await on_store(std::move(work));
}

awaitable<void> PgStore::mark_sent(std::vector<std::int64_t> ids, std::int64_t now_ms) {
  auto work = write_here("mark_sent", kMarkSent(id_array(ids), now_ms));
  co_await on_store(std::move(work));
}

awaitable<void> PgStore::mark_failed(std::int64_t id, std::string reason, std::int64_t now_ms) {
  auto work = write_here("mark_failed", kMarkFailed(id, std::move(reason), now_ms));
  co_await on_store(std::move(work));
}

awaitable<void> PgStore::retry_message(std::int64_t id, std::string error) {
  auto work = write_here("retry_message", kRetryMessage(id, std::move(error)));
  co_await on_store(std::move(work));
}

// On a connection of its own, with a limit of its own, longer than an operation's.
awaitable<std::int64_t> PgStore::prune_here(std::int64_t before_ms) {
  std::vector<postgres::Query> statements;
  statements.push_back(kPruneSent(before_ms));
  std::string failure;
  try {
    const auto results = co_await pool_->run_apart(std::move(statements), kHousekeepingTimeout);
    co_return static_cast<std::int64_t>(results.at(0).affected_rows);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  throw std::runtime_error("account store: prune_sent failed: " + failure);
}

awaitable<std::int64_t> PgStore::prune_sent(std::int64_t before_ms) {
  auto work = prune_here(before_ms);
  co_return co_await on_store(std::move(work));
}

awaitable<OutboxStats> PgStore::stats_here() {
  const auto result = co_await run("outbox_stats", kOutboxStats());
  const auto& row = result.rows.at(0);
  OutboxStats stats{
      .pending = integer(row.at(0)), .sent = integer(row.at(2)), .failed = integer(row.at(3))};
  if (row.at(1)) {
    stats.oldest_pending_ms = integer(row[1]);
  }
  co_return stats;
}

awaitable<OutboxBacklog> PgStore::backlog_here() {
  const auto result = co_await run("outbox_backlog", kOutboxBacklog());
  const auto& row = result.rows.at(0);
  OutboxBacklog backlog{.pending = integer(row.at(0))};
  if (row.at(1)) {
    backlog.oldest_pending_ms = integer(row[1]);
  }
  co_return backlog;
}

awaitable<OutboxBacklog> PgStore::outbox_backlog() {
  auto work = backlog_here();
  co_return co_await on_store(std::move(work));
}

awaitable<OutboxStats> PgStore::outbox_stats() {
  auto work = stats_here();
  co_return co_await on_store(std::move(work));
}

awaitable<std::optional<double>> PgStore::get_balance(std::int64_t tg_id) {
  auto work = run("get_balance", kFindAccount(tg_id));
  const auto found = co_await on_store(std::move(work));
  if (found.rows.empty()) {
    co_return std::nullopt;
  }
  co_return to_roubles(integer(found.rows[0].at(0)));
}

awaitable<std::optional<Account>> PgStore::account_here(std::int64_t tg_id) {
  const auto result = co_await run("get_account", kAccountWithPayments(tg_id));
  if (result.rows.empty()) {
    co_return std::nullopt;
  }
  Account account{.tg_id = tg_id,
                  .balance = to_roubles(integer(result.rows[0].at(0))),
                  .trial = static_cast<int>(integer(result.rows[0].at(1)))};
  for (const auto& row : result.rows) {
    if (!row.at(2)) {
      continue;  // the account has no payments: the join's one row holds none
    }
    account.payments.push_back(StoredPayment{.user_id = tg_id,
                                             .amount = to_roubles(integer(row[2])),
                                             .provider = row.at(3).value(),
                                             .provider_payment_id = row.at(4).value(),
                                             .created_at = row.at(5).value(),
                                             .reason = row.at(6)});
  }
  co_return account;
}

awaitable<std::optional<Account>> PgStore::get_account(std::int64_t tg_id) {
  auto work = account_here(tg_id);
  co_return co_await on_store(std::move(work));
}

awaitable<std::optional<StoredPayment>> PgStore::find_payment(std::string provider,
                                                              std::string provider_payment_id) {
  auto work =
      run("find_payment", kStoredPayment(std::move(provider), std::move(provider_payment_id)));
  const auto found = co_await on_store(std::move(work));
  if (found.rows.empty()) {
    co_return std::nullopt;
  }
  const auto& row = found.rows[0];
  co_return StoredPayment{.user_id = integer(row.at(0)),
                          .amount = to_roubles(integer(row.at(1))),
                          .provider = row.at(2).value(),
                          .provider_payment_id = row.at(3).value(),
                          .created_at = row.at(4).value(),
                          .reason = row.at(5)};
}

}  // namespace host::store
