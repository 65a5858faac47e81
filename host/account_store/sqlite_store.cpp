#include "host/account_store/sqlite_store.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "host/account_store/file_lock.hpp"
#include "host/account_store/money.hpp"
#include "host/account_store/sqlite_checkpointer.hpp"
#include "host/account_store/sqlite_database.hpp"
#include "host/account_store/sqlite_job.hpp"
#include "host/account_store/sqlite_schema.hpp"
#include "host/account_store/sqlite_writer.hpp"
#include "host/text/time.hpp"

namespace host::store {
namespace {

constexpr std::string_view kCountKeys = "SELECT count(*) FROM keys WHERE tg_id = ?1";
// Shared by check_connection_exists, get_balance and get_account, which read the columns by
// position.
constexpr std::string_view kFindAccount = "SELECT balance, trial FROM accounts WHERE tg_id = ?1";
// An account that exists keeps its balance and trial, and the caller is not told that nothing was
// inserted.
constexpr std::string_view kInsertAccount =
    "INSERT INTO accounts (tg_id, balance, trial) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (tg_id) DO NOTHING";
// Creates the account when missing, so a credit is never lost for want of a record.
constexpr std::string_view kAddToBalance =
    "INSERT INTO accounts (tg_id, balance) VALUES (?1, ?2) "
    "ON CONFLICT (tg_id) DO UPDATE SET balance = balance + excluded.balance";
// Has no conflict clause, so a (provider, provider_payment_id) already recorded makes the write
// fail, unlike kInsertNewPayment, which passes over it.
constexpr std::string_view kInsertPayment =
    "INSERT INTO payments (tg_id, amount, provider, provider_payment_id) VALUES (?1, ?2, ?3, ?4)";
// Records nothing for a (provider, id) seen before; RETURNING tells which case happened.
constexpr std::string_view kInsertNewPayment =
    "INSERT INTO payments (tg_id, amount, provider, provider_payment_id, reason) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT (provider, provider_payment_id) DO NOTHING RETURNING id";
constexpr std::string_view kFindPayment =
    "SELECT tg_id, amount FROM payments WHERE provider = ?1 AND provider_payment_id = ?2";
// By id: the order of insertion, which created_at cannot break ties for.
constexpr std::string_view kListPayments =
    "SELECT tg_id, amount, provider, provider_payment_id, created_at, reason FROM payments "
    "WHERE tg_id = ?1 ORDER BY id";
// Must list the same columns in the same order as kListPayments: stored_payment reads the rows of
// both by position.
constexpr std::string_view kFindStoredPayment =
    "SELECT tg_id, amount, provider, provider_payment_id, created_at, reason FROM payments "
    "WHERE provider = ?1 AND provider_payment_id = ?2";

constexpr std::string_view kFindPaymentRow =
    "SELECT id, tg_id, amount FROM payments WHERE provider = ?1 AND provider_payment_id = ?2";
constexpr std::string_view kInsertNewRefund =
    "INSERT INTO refunds (payment_id, tg_id, amount, reason) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (payment_id) DO NOTHING RETURNING id";
constexpr std::string_view kFindRefundOf =
    "SELECT tg_id, amount FROM refunds WHERE payment_id = ?1";
constexpr std::string_view kTakeFromBalance =
    "INSERT INTO accounts (tg_id, balance) VALUES (?1, -?2) "
    "ON CONFLICT (tg_id) DO UPDATE SET balance = balance + excluded.balance RETURNING balance";
constexpr std::string_view kQueueRefundMessage =
    "INSERT INTO outbox (chat_id, text, created_ms) VALUES (?1, ?2, ?3)";
constexpr std::string_view kFindStoredRefund =
    "SELECT r.tg_id, r.amount, r.reason, r.created_at FROM refunds r "
    "JOIN payments p ON p.id = r.payment_id WHERE p.provider = ?1 AND p.provider_payment_id = ?2";

constexpr std::string_view kQueueMessage =
    "INSERT INTO outbox (chat_id, text, payment_id, created_ms) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kClaimMessages =
    "UPDATE outbox SET claimed_until = ?3 WHERE id IN ("
    "SELECT id FROM outbox WHERE state = 'pending' AND claimed_until <= ?2 ORDER BY id LIMIT ?1) "
    "RETURNING id, chat_id, text, attempts, created_ms";
constexpr std::string_view kExtendClaim =
    "UPDATE outbox SET claimed_until = ?2 WHERE id = ?1 AND state = 'pending'";
constexpr std::string_view kMarkSent =
    "UPDATE outbox SET state = 'sent', done_ms = ?2 WHERE id = ?1 AND state = 'pending'";
constexpr std::string_view kMarkFailed =
    "UPDATE outbox SET state = 'failed', done_ms = ?3, last_error = ?2, attempts = attempts + 1 "
    "WHERE id = ?1 AND state = 'pending'";
constexpr std::string_view kRetryMessage =
    "UPDATE outbox SET attempts = attempts + 1, last_error = ?2 WHERE id = ?1 AND state = "
    "'pending'";
constexpr std::string_view kPruneSent = "DELETE FROM outbox WHERE state = 'sent' AND done_ms < ?1";
// Off the index of the waiting messages alone (ids are in the order of creation).
constexpr std::string_view kBacklog =
    "SELECT count(*), (SELECT created_ms FROM outbox WHERE state = 'pending' ORDER BY id LIMIT 1) "
    "FROM outbox WHERE state = 'pending'";
// An aggregate without GROUP BY gives one row even when nothing matches: the count is then 0 and
// the minimum null.
constexpr std::string_view kPendingStats =
    "SELECT count(*), min(created_ms) FROM outbox WHERE state = 'pending'";
constexpr std::string_view kDoneStats =
    "SELECT count(*) FILTER (WHERE state = 'sent'), count(*) FILTER (WHERE state = 'failed') "
    "FROM outbox WHERE state != 'pending'";
// One process uses the file: what a sender held when it stopped is nobody's any more.
constexpr std::string_view kReleaseClaims =
    "UPDATE outbox SET claimed_until = 0 WHERE state = 'pending' AND claimed_until > 0";

}  // namespace

// The statements of the writer's connection, prepared once on open.
struct sqlite::Queries {
  explicit Queries(Database& db)
      : insert_account(db.prepare(kInsertAccount)),
        add_to_balance(db.prepare(kAddToBalance)),
        insert_payment(db.prepare(kInsertPayment)),
        insert_new_payment(db.prepare(kInsertNewPayment)),
        find_payment(db.prepare(kFindPayment)),
        queue_message(db.prepare(kQueueMessage)),
        find_payment_row(db.prepare(kFindPaymentRow)),
        insert_new_refund(db.prepare(kInsertNewRefund)),
        find_refund_of(db.prepare(kFindRefundOf)),
        take_from_balance(db.prepare(kTakeFromBalance)),
        queue_refund_message(db.prepare(kQueueRefundMessage)),
        claim_messages(db.prepare(kClaimMessages)),
        extend_claim(db.prepare(kExtendClaim)),
        mark_sent(db.prepare(kMarkSent)),
        mark_failed(db.prepare(kMarkFailed)),
        retry_message(db.prepare(kRetryMessage)),
        prune_sent(db.prepare(kPruneSent)) {}

  Statement insert_account;
  Statement add_to_balance;
  Statement insert_payment;
  Statement insert_new_payment;
  Statement find_payment;
  Statement queue_message;
  Statement find_payment_row;
  Statement insert_new_refund;
  Statement find_refund_of;
  Statement take_from_balance;
  Statement queue_refund_message;
  Statement claim_messages;
  Statement extend_claim;
  Statement mark_sent;
  Statement mark_failed;
  Statement retry_message;
  Statement prune_sent;
};

// A connection of its own for reads, used on the caller's thread: in WAL mode a reader never
// waits for the writer, so a short read costs less here than the two thread hand-overs of a job.
struct sqlite::Reader {
  Reader(const std::string& path, std::chrono::milliseconds busy_timeout, OpenMode mode)
      : db(path, mode) {
    db.set_busy_timeout(busy_timeout);
  }

  // Runs `read` alone on the connection, inside one read transaction, so that the statements it
  // runs see one snapshot.
  template <class Read>
  auto run(Read read) {
    // Declared before `end`, so it is released after the COMMIT. Otherwise another thread could
    // issue BEGIN while this transaction is still open, which SQLite refuses.
    std::lock_guard lock(mutex);
    // A deferred transaction takes its snapshot at the first SELECT, not here.
    db.exec("BEGIN DEFERRED");
    // Ends the transaction whether `read` returns or throws; left open, it would make the next
    // BEGIN fail.
    struct End {
      Database& db;
      ~End() {
        // An exception that left this destructor would terminate the process.
        try {
          db.exec("COMMIT");
        } catch (...) {
          // Nothing was written: ending the read cannot lose anything.
        }
      }
    } end{db};
    // The result is built, and the cursors local to `read` are gone, before `end` commits.
    return read();
  }

  std::mutex mutex;
  Database db;
  Statement count_keys = db.prepare(kCountKeys);
  Statement find_account = db.prepare(kFindAccount);
  Statement list_payments = db.prepare(kListPayments);
  Statement find_stored_payment = db.prepare(kFindStoredPayment);
  Statement backlog = db.prepare(kBacklog);
  Statement find_stored_refund = db.prepare(kFindStoredRefund);
  Statement pending_stats = db.prepare(kPendingStats);
  Statement done_stats = db.prepare(kDoneStats);
};

namespace {

using sqlite::Job;

// A row of kListPayments or kFindStoredPayment.
StoredPayment stored_payment(const sqlite::Cursor& row) {
  // A null reason becomes nullopt, while an empty text stays an empty string, so the two can be
  // told apart.
  return StoredPayment{
      .user_id = row.int64_at(0),
      .amount = to_roubles(row.int64_at(1)),
      .provider = row.text_at(2),
      .provider_payment_id = row.text_at(3),
      .created_at = row.text_at(4),
      .reason = row.null_at(5) ? std::nullopt : std::optional<std::string>(row.text_at(5))};
}
using sqlite::Queries;
using sqlite::run_job;

// The writes' SQL work: each returns what the writer thread runs for it (inside its own
// savepoint), holding copies of the values it needs.

std::function<void()> insert_account(Queries& q, std::int64_t tg_id, std::int64_t balance,
                                     int trial) {
  // Here and in the functions below `q` is held by reference, so the Queries must outlive each
  // queued job. The store's member order sees to that.
  return [&q, tg_id, balance, trial] { q.insert_account.execute(tg_id, balance, trial); };
}

std::function<void()> insert_payment(Queries& q, std::int64_t tg_id, std::int64_t amount,
                                     std::string provider, std::string provider_payment_id) {
  return [&q, tg_id, amount, provider = std::move(provider), id = std::move(provider_payment_id)] {
    q.insert_payment.execute(tg_id, amount, provider, id);
  };
}

std::function<void()> add_to_balance(Queries& q, std::int64_t tg_id, std::int64_t amount) {
  return [&q, tg_id, amount] { q.add_to_balance.execute(tg_id, amount); };
}

// What a credit found: done now, or the user and amount its key was credited with before.
struct CreditFound {
  // The two fields below are filled only when this is false; the amount is in kopecks.
  bool credited = false;
  std::int64_t user_id = 0;
  std::int64_t amount = 0;
};

// The steps share the job's savepoint: if the balance update or the message fails, the payment
// row goes too.
std::function<CreditFound()> credit(Queries& q, PaymentRecord payment, std::int64_t amount,
                                    std::int64_t now_ms) {
  return [&q, payment = std::move(payment), amount, now_ms] {
    std::optional<std::int64_t> payment_id;
    {
      auto inserted = q.insert_new_payment.query(payment.user_id, amount, payment.provider,
                                                 payment.provider_payment_id, payment.reason);
      if (inserted.next()) {
        payment_id = inserted.int64_at(0);
      }
    }
    if (!payment_id) {
      auto rows = q.find_payment.query(payment.provider, payment.provider_payment_id);
      rows.next();
      return CreditFound{
          .credited = false, .user_id = rows.int64_at(0), .amount = rows.int64_at(1)};
    }
    q.add_to_balance.execute(payment.user_id, amount);
    if (payment.success_message) {
      q.queue_message.execute(payment.user_id, *payment.success_message, *payment_id, now_ms);
    }
    return CreditFound{.credited = true};
  };
}

// What a refund found, in kopecks: the payment's user and amount, and the balance after a debit.
struct RefundFound {
  RefundOutcome outcome = RefundOutcome::unknown;
  std::int64_t user_id = 0;
  std::int64_t amount = 0;
  std::int64_t balance = 0;
};

// In the job's savepoint, as a credit: the refund row, the debit and the message stay together.
std::function<RefundFound()> refund(Queries& q, RefundRecord refund, std::int64_t now_ms) {
  return [&q, refund = std::move(refund), now_ms] {
    std::int64_t payment_id = 0;
    RefundFound found;
    {
      auto paid = q.find_payment_row.query(refund.provider, refund.provider_payment_id);
      if (!paid.next()) {
        return found;
      }
      payment_id = paid.int64_at(0);
      found.user_id = paid.int64_at(1);
      found.amount = paid.int64_at(2);
    }
    if (!q.insert_new_refund.query(payment_id, found.user_id, found.amount, refund.reason).next()) {
      auto before = q.find_refund_of.query(payment_id);
      before.next();
      return RefundFound{.outcome = RefundOutcome::duplicate,
                         .user_id = before.int64_at(0),
                         .amount = before.int64_at(1)};
    }
    {
      auto balance = q.take_from_balance.query(found.user_id, found.amount);
      balance.next();
      found.balance = balance.int64_at(0);
    }
    if (refund.message) {
      q.queue_refund_message.execute(found.user_id, *refund.message, now_ms);
    }
    found.outcome = RefundOutcome::refunded;
    return found;
  };
}

std::function<std::vector<OutboxMessage>()> claim(Queries& q, std::size_t limit,
                                                  std::int64_t now_ms, std::int64_t until_ms) {
  return [&q, limit, now_ms, until_ms] {
    std::vector<OutboxMessage> claimed;
    // `attempts` comes back as it was before this try, since claiming does not count one.
    auto rows = q.claim_messages.query(static_cast<std::int64_t>(limit), now_ms, until_ms);
    while (rows.next()) {
      claimed.push_back(OutboxMessage{.id = rows.int64_at(0),
                                      .chat_id = rows.int64_at(1),
                                      .text = rows.text_at(2),
                                      .attempts = static_cast<int>(rows.int64_at(3)),
                                      .created_ms = rows.int64_at(4)});
    }
    // RETURNING gives the rows in no promised order.
    std::sort(claimed.begin(), claimed.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    return claimed;
  };
}

}  // namespace

std::unique_ptr<SqliteStore> SqliteStore::open(std::string path, SqliteOptions options) {
  return std::make_unique<SqliteStore>(std::move(path), options);
}

SqliteStore::SqliteStore(std::string path, SqliteOptions options)
    : path_(path), busy_timeout_(options.busy_timeout) {
  try {
    const bool upgrade = options.access == StoreAccess::upgrade;
    const auto mode = options.access == StoreAccess::read ? sqlite::OpenMode::read_only
                                                          : sqlite::OpenMode::create;
    if (!upgrade && !std::filesystem::exists(path)) {
      throw std::runtime_error("there is no such file; `topup-bot run` or `migrate` makes it");
    }
    if (options.lock) {
      lock_ = std::make_unique<FileLock>(path);
    }
    db_ = std::make_unique<sqlite::Database>(path, mode);
    db_->set_busy_timeout(options.busy_timeout);
    // What a store refuses, it refuses before anything changes the file (its journal mode).
    if (!upgrade) {
      sqlite::require_current(*db_);
    }
    if (options.owner == StoreOwner::bot) {
      sqlite::refuse_sandbox_file(*db_);
    }
    if (mode == sqlite::OpenMode::read_only) {
      sqlite::configure_reader(*db_, options.busy_timeout);
    } else {
      sqlite::configure(*db_, options.busy_timeout, options.page_size);
    }
    if (options.owner == StoreOwner::sandbox) {
      sqlite::mark_sandbox_file(*db_);
    }
    if (upgrade) {
      sqlite::migrate(*db_, options.on_upgrade);
    }
    if (options.release_claims) {
      db_->exec(kReleaseClaims);
    }
    queries_ = std::make_unique<sqlite::Queries>(*db_);
    reader_ = std::make_unique<sqlite::Reader>(path, options.busy_timeout, mode);
    const auto log_frames = options.checkpoint_log_bytes / sqlite::page_size(*db_);
    checkpointer_ = std::make_unique<sqlite::Checkpointer>(path, options.busy_timeout,
                                                           static_cast<int>(log_frames), mode);
  } catch (const std::exception& error) {
    throw std::runtime_error("account store: cannot open database '" + path + "': " + error.what());
  }
  db_->on_wal_commit([this](int frames) { checkpointer_->log_grew(*db_, frames); });
  writer_ = std::make_unique<sqlite::Writer>(
      *db_, options.group_commit ? options.max_batch : 1, [this] { checkpointer_->finish(*db_); },
      sqlite::WriterName{}, options.on_commit);
}

// Defined here because the unique_ptr members need the complete sqlite types, which the header
// only declares.
SqliteStore::~SqliteStore() = default;

// Reads run on the caller's thread, on the reader's connection; their errors name the operation
// as the writer's do.
template <class Read>
auto SqliteStore::read(std::string_view operation, Read read) {
  // A std::exception of whatever type reaches the caller as a runtime_error that keeps only its
  // text.
  try {
    return reader_->run(std::move(read));
  } catch (const std::exception& error) {
    throw std::runtime_error("account store: " + std::string(operation) +
                             " failed: " + error.what());
  }
}

// Each write names its work before awaiting it: g++ 12 miscompiles a lambda with non-trivial
// captures when it is converted to std::function inside a co_await expression.

awaitable<std::int64_t> SqliteStore::get_key_count(std::int64_t tg_id) {
  // The read does not suspend: it holds the calling thread until the row is there, waiting its
  // turn if another read is running.
  co_return read("get_key_count", [&r = *reader_, tg_id]() -> std::int64_t {
    auto rows = r.count_keys.query(tg_id);
    return rows.next() ? rows.int64_at(0) : 0;
  });
}

awaitable<bool> SqliteStore::check_connection_exists(std::int64_t tg_id) {
  // Tells whether the user has an account row, whatever its balance.
  co_return read("check_connection_exists",
                 [&r = *reader_, tg_id] { return r.find_account.query(tg_id).next(); });
}

awaitable<void> SqliteStore::add_connection(std::int64_t tg_id, double balance, int trial,
                                            Session /*session*/) {
  auto work = insert_account(*queries_, tg_id, to_kopecks(balance), trial);
  co_await run_job(*writer_, Job::Kind::write, "add_connection", std::move(work));
}

awaitable<void> SqliteStore::add_payment(std::int64_t user_id, double amount, std::string provider,
                                         std::string provider_payment_id) {
  // Records the payment only; the balance does not change, as it does in credit_payment.
  auto work = insert_payment(*queries_, user_id, to_kopecks(amount), std::move(provider),
                             std::move(provider_payment_id));
  co_await run_job(*writer_, Job::Kind::write, "add_payment", std::move(work));
}

awaitable<void> SqliteStore::update_balance(std::int64_t user_id, double amount) {
  // Leaves no payment row, so a repeat cannot be recognised: two calls with 50.0 add 10000
  // kopecks.
  auto work = add_to_balance(*queries_, user_id, to_kopecks(amount));
  co_await run_job(*writer_, Job::Kind::write, "update_balance", std::move(work));
}

awaitable<bool> SqliteStore::credit_payment(PaymentRecord payment) {
  // Converted once, so that the amount stored and the amount compared below are the same exact
  // integer.
  const auto kopecks = to_kopecks(payment.amount);
  // The payment is copied into the work, since it is needed again after the await.
  auto work = credit(*queries_, payment, kopecks, unix_ms());
  const auto outcome =
      co_await run_job(*writer_, Job::Kind::write, "credit_payment", std::move(work));
  // Tells a harmless repeat from a key reused for something else. If the key was credited with
  // 5000 kopecks to user 3, the same user with 50.0 gets false, while 60.0 or another user throws.
  // The job has changed nothing by then, so there is nothing to undo.
  if (!outcome.credited && (outcome.user_id != payment.user_id || outcome.amount != kopecks)) {
    throw CreditConflict(payment, outcome.user_id, outcome.amount);
  }
  co_return outcome.credited;
}

awaitable<RefundResult> SqliteStore::refund_payment(RefundRecord record) {
  auto work = refund(*queries_, std::move(record), unix_ms());
  const auto found =
      co_await run_job(*writer_, Job::Kind::write, "refund_payment", std::move(work));
  RefundResult result{
      .outcome = found.outcome, .user_id = found.user_id, .amount = to_roubles(found.amount)};
  if (found.outcome == RefundOutcome::refunded) {
    result.balance = to_roubles(found.balance);
  }
  co_return result;
}

awaitable<std::optional<StoredRefund>> SqliteStore::find_refund(std::string provider,
                                                                std::string provider_payment_id) {
  co_return read("find_refund",
                 [&r = *reader_, &provider, &provider_payment_id]() -> std::optional<StoredRefund> {
                   auto rows = r.find_stored_refund.query(provider, provider_payment_id);
                   if (!rows.next()) {
                     return std::nullopt;
                   }
                   return StoredRefund{.user_id = rows.int64_at(0),
                                       .amount = to_roubles(rows.int64_at(1)),
                                       .reason = rows.null_at(2)
                                                     ? std::nullopt
                                                     : std::optional<std::string>(rows.text_at(2)),
                                       .created_at = rows.text_at(3)};
                 });
}

awaitable<std::vector<OutboxMessage>> SqliteStore::claim_messages(std::size_t limit,
                                                                  std::chrono::milliseconds hold) {
  const auto now_ms = unix_ms();
  auto work = claim(*queries_, limit, now_ms, now_ms + hold.count());
  co_return co_await run_job(*writer_, Job::Kind::write, "claim_messages", std::move(work));
}

awaitable<std::vector<std::int64_t>> SqliteStore::extend_claims(std::vector<std::int64_t> ids,
                                                                std::chrono::milliseconds hold) {
  std::function<std::vector<std::int64_t>()> work = [&q = *queries_, ids = std::move(ids),
                                                     until_ms = unix_ms() + hold.count()] {
    std::vector<std::int64_t> extended;
    for (const auto id : ids) {
      if (q.extend_claim.execute(id, until_ms) > 0) {
        extended.push_back(id);
      }
    }
    return extended;
  };
  co_return co_await run_job(*writer_, Job::Kind::write, "extend_claims", std::move(work));
}

awaitable<void> SqliteStore::mark_sent(std::vector<std::int64_t> ids, std::int64_t now_ms) {
  // As in extend_claims, the ids are marked together or not at all.
  std::function<void()> work = [&q = *queries_, ids = std::move(ids), now_ms] {
    for (const auto id : ids) {
      q.mark_sent.execute(id, now_ms);
    }
  };
  co_await run_job(*writer_, Job::Kind::write, "mark_sent", std::move(work));
}

awaitable<void> SqliteStore::mark_failed(std::int64_t id, std::string reason, std::int64_t now_ms) {
  std::function<void()> work = [&q = *queries_, id, reason = std::move(reason), now_ms] {
    q.mark_failed.execute(id, reason, now_ms);
  };
  co_await run_job(*writer_, Job::Kind::write, "mark_failed", std::move(work));
}

awaitable<void> SqliteStore::retry_message(std::int64_t id, std::string error) {
  std::function<void()> work = [&q = *queries_, id, error = std::move(error)] {
    q.retry_message.execute(id, error);
  };
  co_await run_job(*writer_, Job::Kind::write, "retry_message", std::move(work));
}

awaitable<std::int64_t> SqliteStore::prune_sent(std::int64_t before_ms) {
  std::function<std::int64_t()> work = [&q = *queries_, before_ms] {
    return q.prune_sent.execute(before_ms);
  };
  co_return co_await run_job(*writer_, Job::Kind::write, "prune_sent", std::move(work));
}

awaitable<OutboxBacklog> SqliteStore::outbox_backlog() {
  co_return read("outbox_backlog", [&r = *reader_] {
    auto rows = r.backlog.query();
    rows.next();
    OutboxBacklog backlog{.pending = rows.int64_at(0)};
    if (!rows.null_at(1)) {
      backlog.oldest_pending_ms = rows.int64_at(1);
    }
    return backlog;
  });
}

awaitable<OutboxStats> SqliteStore::outbox_stats() {
  co_return read("outbox_stats", [&r = *reader_] {
    OutboxStats stats;
    {
      // Both queries run in one read transaction, so a message sent between them is not counted as
      // both pending and sent. The block ends the first cursor before the second query.
      auto rows = r.pending_stats.query();
      rows.next();
      stats.pending = rows.int64_at(0);
      // The minimum is null when nothing is pending; oldest_pending_ms then keeps its initial
      // value.
      if (!rows.null_at(1)) {
        stats.oldest_pending_ms = rows.int64_at(1);
      }
    }
    auto rows = r.done_stats.query();
    rows.next();
    stats.sent = rows.int64_at(0);
    stats.failed = rows.int64_at(1);
    return stats;
  });
}

awaitable<std::optional<double>> SqliteStore::get_balance(std::int64_t tg_id) {
  co_return read("get_balance", [&r = *reader_, tg_id]() -> std::optional<double> {
    auto rows = r.find_account.query(tg_id);
    // No account gives nullopt, which differs from an account whose balance is 0.0.
    if (!rows.next()) {
      return std::nullopt;
    }
    return to_roubles(rows.int64_at(0));
  });
}

awaitable<std::optional<Account>> SqliteStore::get_account(std::int64_t tg_id) {
  co_return read("get_account", [&r = *reader_, tg_id]() -> std::optional<Account> {
    Account account{.tg_id = tg_id};
    {
      // The account and its payments come from one snapshot, so a credit committed meanwhile shows
      // in both the balance and the list or in neither.
      auto rows = r.find_account.query(tg_id);
      if (!rows.next()) {
        return std::nullopt;
      }
      account.balance = to_roubles(rows.int64_at(0));
      account.trial = static_cast<int>(rows.int64_at(1));
    }
    auto rows = r.list_payments.query(tg_id);
    while (rows.next()) {
      account.payments.push_back(stored_payment(rows));
    }
    return account;
  });
}

awaitable<std::optional<StoredPayment>> SqliteStore::find_payment(std::string provider,
                                                                  std::string provider_payment_id) {
  // Capturing the parameters by reference works because `read` finishes before the coroutine ends;
  // a job queued for the writer has to hold copies.
  co_return read(
      "find_payment",
      [&r = *reader_, &provider, &provider_payment_id]() -> std::optional<StoredPayment> {
        auto rows = r.find_stored_payment.query(provider, provider_payment_id);
        if (!rows.next()) {
          return std::nullopt;
        }
        return stored_payment(rows);
      });
}

void SqliteStore::release_claims() {
  // A connection of its own, so that this never runs beside a batch on the writer's.
  sqlite::Database db(path_, sqlite::OpenMode::create);
  db.set_busy_timeout(busy_timeout_);
  db.exec(kReleaseClaims);
}

}  // namespace host::store
