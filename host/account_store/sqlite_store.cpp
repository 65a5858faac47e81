#include "host/account_store/sqlite_store.hpp"

#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "host/account_store/money.hpp"
#include "host/account_store/sqlite_checkpointer.hpp"
#include "host/account_store/sqlite_database.hpp"
#include "host/account_store/sqlite_job.hpp"
#include "host/account_store/sqlite_schema.hpp"
#include "host/account_store/sqlite_writer.hpp"

namespace host::store {
namespace {

constexpr std::string_view kCountKeys = "SELECT count(*) FROM keys WHERE tg_id = ?1";
constexpr std::string_view kFindAccount = "SELECT balance, trial FROM accounts WHERE tg_id = ?1";
constexpr std::string_view kInsertAccount =
    "INSERT INTO accounts (tg_id, balance, trial) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (tg_id) DO NOTHING";
// Creates the account when missing, so a credit is never lost for want of a record.
constexpr std::string_view kAddToBalance =
    "INSERT INTO accounts (tg_id, balance) VALUES (?1, ?2) "
    "ON CONFLICT (tg_id) DO UPDATE SET balance = balance + excluded.balance";
constexpr std::string_view kInsertPayment =
    "INSERT INTO payments (tg_id, amount, provider, provider_payment_id) VALUES (?1, ?2, ?3, ?4)";
// Records nothing for a (provider, id) seen before; changes() tells which case happened.
constexpr std::string_view kInsertNewPayment =
    "INSERT INTO payments (tg_id, amount, provider, provider_payment_id) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (provider, provider_payment_id) DO NOTHING";
constexpr std::string_view kFindPayment =
    "SELECT tg_id, amount FROM payments WHERE provider = ?1 AND provider_payment_id = ?2";
// By id: the order of insertion, which created_at cannot break ties for.
constexpr std::string_view kListPayments =
    "SELECT amount, provider, provider_payment_id, created_at FROM payments "
    "WHERE tg_id = ?1 ORDER BY id";

}  // namespace

// The store's statements, prepared once on open and reused by every operation.
struct sqlite::Queries {
  explicit Queries(Database& db)
      : count_keys(db.prepare(kCountKeys)),
        find_account(db.prepare(kFindAccount)),
        insert_account(db.prepare(kInsertAccount)),
        add_to_balance(db.prepare(kAddToBalance)),
        insert_payment(db.prepare(kInsertPayment)),
        insert_new_payment(db.prepare(kInsertNewPayment)),
        find_payment(db.prepare(kFindPayment)),
        list_payments(db.prepare(kListPayments)) {}

  Statement count_keys;
  Statement find_account;
  Statement insert_account;
  Statement add_to_balance;
  Statement insert_payment;
  Statement insert_new_payment;
  Statement find_payment;
  Statement list_payments;
};

namespace {

using sqlite::Job;
using sqlite::Queries;
using sqlite::run_job;

// The operations' SQL work: each returns what the writer thread runs for it (a write inside its
// own savepoint), holding copies of the values it needs.

std::function<std::int64_t()> count_keys(Queries& q, std::int64_t tg_id) {
  return [&q, tg_id] {
    auto rows = q.count_keys.query(tg_id);
    return rows.next() ? rows.int64_at(0) : 0;
  };
}

std::function<bool()> account_exists(Queries& q, std::int64_t tg_id) {
  return [&q, tg_id] { return q.find_account.query(tg_id).next(); };
}

std::function<void()> insert_account(Queries& q, std::int64_t tg_id, std::int64_t balance,
                                     int trial) {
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
struct CreditOutcome {
  bool credited = false;
  std::int64_t user_id = 0;
  std::int64_t amount = 0;
};

// Both steps share the job's savepoint: if the balance update fails, the payment row goes too.
std::function<CreditOutcome()> credit(Queries& q, PaymentRecord payment, std::int64_t amount) {
  return [&q, payment = std::move(payment), amount] {
    const auto recorded = q.insert_new_payment.execute(payment.user_id, amount, payment.provider,
                                                       payment.provider_payment_id);
    if (recorded == 0) {
      auto rows = q.find_payment.query(payment.provider, payment.provider_payment_id);
      rows.next();
      return CreditOutcome{
          .credited = false, .user_id = rows.int64_at(0), .amount = rows.int64_at(1)};
    }
    q.add_to_balance.execute(payment.user_id, amount);
    return CreditOutcome{.credited = true};
  };
}

std::function<std::optional<double>()> load_balance(Queries& q, std::int64_t tg_id) {
  return [&q, tg_id]() -> std::optional<double> {
    auto rows = q.find_account.query(tg_id);
    if (!rows.next()) {
      return std::nullopt;
    }
    return to_roubles(rows.int64_at(0));
  };
}

std::function<std::optional<Account>()> load_account(Queries& q, std::int64_t tg_id) {
  return [&q, tg_id]() -> std::optional<Account> {
    Account account{.tg_id = tg_id};
    {
      auto rows = q.find_account.query(tg_id);
      if (!rows.next()) {
        return std::nullopt;
      }
      account.balance = to_roubles(rows.int64_at(0));
      account.trial = static_cast<int>(rows.int64_at(1));
    }
    auto rows = q.list_payments.query(tg_id);
    while (rows.next()) {
      account.payments.push_back(StoredPayment{.amount = to_roubles(rows.int64_at(0)),
                                               .provider = rows.text_at(1),
                                               .provider_payment_id = rows.text_at(2),
                                               .created_at = rows.text_at(3)});
    }
    return account;
  };
}

}  // namespace

std::unique_ptr<SqliteStore> SqliteStore::open(std::string path, SqliteOptions options) {
  return std::make_unique<SqliteStore>(std::move(path), options);
}

SqliteStore::SqliteStore(std::string path, SqliteOptions options) {
  try {
    db_ = std::make_unique<sqlite::Database>(path);
    sqlite::configure(*db_, options.busy_timeout, options.page_size);
    sqlite::migrate(*db_);
    queries_ = std::make_unique<sqlite::Queries>(*db_);
    const auto log_frames = options.checkpoint_log_bytes / sqlite::page_size(*db_);
    checkpointer_ = std::make_unique<sqlite::Checkpointer>(path, options.busy_timeout,
                                                           static_cast<int>(log_frames));
  } catch (const std::exception& error) {
    throw std::runtime_error("account store: cannot open database '" + path + "': " + error.what());
  }
  db_->on_wal_commit([this](int frames) { checkpointer_->log_grew(*db_, frames); });
  writer_ = std::make_unique<sqlite::Writer>(*db_, options.group_commit ? options.max_batch : 1,
                                             [this] { checkpointer_->finish(*db_); });
}

SqliteStore::~SqliteStore() = default;

// Each operation names its work before awaiting it: g++ 12 miscompiles a lambda with
// non-trivial captures when it is converted to std::function inside a co_await expression.

awaitable<std::int64_t> SqliteStore::get_key_count(std::int64_t tg_id) {
  auto work = count_keys(*queries_, tg_id);
  co_return co_await run_job(*writer_, Job::Kind::read, "get_key_count", std::move(work));
}

awaitable<bool> SqliteStore::check_connection_exists(std::int64_t tg_id) {
  auto work = account_exists(*queries_, tg_id);
  co_return co_await run_job(*writer_, Job::Kind::read, "check_connection_exists", std::move(work));
}

awaitable<void> SqliteStore::add_connection(std::int64_t tg_id, double balance, int trial,
                                            Session /*session*/) {
  auto work = insert_account(*queries_, tg_id, to_kopecks(balance), trial);
  co_await run_job(*writer_, Job::Kind::write, "add_connection", std::move(work));
}

awaitable<void> SqliteStore::add_payment(std::int64_t user_id, double amount, std::string provider,
                                         std::string provider_payment_id) {
  auto work = insert_payment(*queries_, user_id, to_kopecks(amount), std::move(provider),
                             std::move(provider_payment_id));
  co_await run_job(*writer_, Job::Kind::write, "add_payment", std::move(work));
}

awaitable<void> SqliteStore::update_balance(std::int64_t user_id, double amount) {
  auto work = add_to_balance(*queries_, user_id, to_kopecks(amount));
  co_await run_job(*writer_, Job::Kind::write, "update_balance", std::move(work));
}

awaitable<bool> SqliteStore::credit_payment(PaymentRecord payment) {
  const auto kopecks = to_kopecks(payment.amount);
  auto work = credit(*queries_, payment, kopecks);
  const auto outcome =
      co_await run_job(*writer_, Job::Kind::write, "credit_payment", std::move(work));
  if (!outcome.credited && (outcome.user_id != payment.user_id || outcome.amount != kopecks)) {
    throw CreditConflict(payment, outcome.user_id, outcome.amount);
  }
  co_return outcome.credited;
}

awaitable<std::optional<double>> SqliteStore::get_balance(std::int64_t tg_id) {
  auto work = load_balance(*queries_, tg_id);
  co_return co_await run_job(*writer_, Job::Kind::read, "get_balance", std::move(work));
}

awaitable<std::optional<Account>> SqliteStore::get_account(std::int64_t tg_id) {
  auto work = load_account(*queries_, tg_id);
  co_return co_await run_job(*writer_, Job::Kind::read, "get_account", std::move(work));
}

}  // namespace host::store
