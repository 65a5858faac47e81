#pragma once
// The account store's backends as its tests see them: a store to open, and a connection of the
// test's own to the same data, as another process would have, to look at the tables and to make
// the store's writes wait or fail. One SQLite file or one throw-away PostgreSQL server each.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/account_store/account_store.hpp"
#include "host/account_store/pg_store.hpp"
#include "host/account_store/sqlite_database.hpp"
#include "host/account_store/sqlite_store.hpp"
#include "host/logger/logger.hpp"
#include "tests/support/postgres_server.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host::store::testing {

// Which writes to the accounts table a backend makes fail, with the message "boom".
enum class AccountWrite { insert, update };

class Backend {
 public:
  virtual ~Backend() = default;

  // A store on `io`; `io` runs while a PostgreSQL store connects.
  virtual std::unique_ptr<AccountStore> open(boost::asio::io_context& io, bool group_commit,
                                             CommitObserver on_commit = {}) = 0;

  // The test's own connection: SQL that returns nothing, or one integer.
  virtual void exec(const std::string& sql) = 0;
  virtual std::int64_t integer(const std::string& sql) = 0;

  // From now on, that write of `user`'s account (of every account when no user is given) fails.
  virtual void fail_account_writes(AccountWrite write, std::optional<std::int64_t> user) = 0;
  virtual void stop_failing() = 0;

  // Until release_writes, every write to the accounts table waits.
  virtual void hold_writes() = 0;
  virtual void release_writes() = 0;
};

class SqliteBackend final : public Backend {
 public:
  SqliteBackend() : peer_(file_.path()) { peer_.set_busy_timeout(std::chrono::seconds(5)); }

  const std::string& path() const { return file_.path(); }

  std::unique_ptr<AccountStore> open(boost::asio::io_context&, bool group_commit,
                                     CommitObserver on_commit) override {
    return SqliteStore::open(file_.path(), SqliteOptions{.group_commit = group_commit,
                                                         .on_commit = std::move(on_commit)});
  }
  void exec(const std::string& sql) override { peer_.exec(sql); }
  std::int64_t integer(const std::string& sql) override { return peer_.query_int64(sql); }
  void fail_account_writes(AccountWrite write, std::optional<std::int64_t> user) override {
    peer_.exec(std::string("CREATE TRIGGER fail_account BEFORE ") +
               (write == AccountWrite::insert ? "INSERT" : "UPDATE") + " ON accounts " +
               (user ? "WHEN NEW.tg_id = " + std::to_string(*user) + " " : "") +
               "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  }
  void stop_failing() override { peer_.exec("DROP TRIGGER fail_account"); }
  void hold_writes() override { peer_.exec("BEGIN IMMEDIATE"); }
  void release_writes() override { peer_.exec("COMMIT"); }

 private:
  testing_support::TempDatabase file_;
  sqlite::Database peer_;
};

// A blocking libpq connection: the test's peer only, never the store's way of talking.
class PgPeer {
 public:
  explicit PgPeer(const std::string& uri) : conn_(PQconnectdb(uri.c_str()), &PQfinish) {
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      throw std::runtime_error(std::string("the test's PostgreSQL connection failed: ") +
                               PQerrorMessage(conn_.get()));
    }
  }

  // Runs `sql` (several statements are fine) and returns the first row's first value, if any.
  std::optional<std::string> exec(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn_.get(), sql.c_str()),
                                                         &PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error("the test's SQL failed: " + sql + ": " +
                               PQresultErrorMessage(result.get()));
    }
    if (PQntuples(result.get()) == 0 || PQnfields(result.get()) == 0 ||
        PQgetisnull(result.get(), 0, 0)) {
      return std::nullopt;
    }
    return std::string(PQgetvalue(result.get(), 0, 0));
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

class PgBackend final : public Backend {
 public:
  explicit PgBackend(Logger& log, testing_support::PostgresServerOptions options = {})
      : log_(log), server_(std::move(options)), peer_(server_.uri()) {}

  testing_support::PostgresServer& server() { return server_; }
  PgPeer& peer() { return peer_; }

  // The table's cases start up to 10,000 operations at once, which a sanitized build takes many
  // seconds to answer: more than a bot's callers ever wait, and more than its operations' limit.
  std::unique_ptr<AccountStore> open(boost::asio::io_context& io, bool group_commit,
                                     CommitObserver on_commit) override {
    return open_pg(io, {.group_commit = group_commit,
                        .limits = {.call_timeout = std::chrono::minutes(2), .max_waiting = 20000},
                        .on_commit = std::move(on_commit)});
  }
  std::unique_ptr<PgStore> open_pg(boost::asio::io_context& io, PgStoreOptions options = {}) {
    return testing_support::run(io, PgStore::open(server_.uri(), log_, options));
  }
  void exec(const std::string& sql) override { peer_.exec(sql); }
  std::int64_t integer(const std::string& sql) override {
    return std::stoll(peer_.exec(sql).value_or("0"));
  }
  void fail_account_writes(AccountWrite write, std::optional<std::int64_t> user) override {
    peer_.exec(
        "CREATE FUNCTION fail_account() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'boom'; END $$");
    peer_.exec(std::string("CREATE TRIGGER fail_account BEFORE ") +
               (write == AccountWrite::insert ? "INSERT" : "UPDATE") +
               " ON accounts FOR EACH ROW " +
               (user ? "WHEN (NEW.tg_id = " + std::to_string(*user) + ") " : "") +
               "EXECUTE FUNCTION fail_account()");
  }
  void stop_failing() override {
    peer_.exec("DROP TRIGGER fail_account ON accounts; DROP FUNCTION fail_account()");
  }
  void hold_writes() override { peer_.exec("BEGIN; LOCK TABLE accounts IN EXCLUSIVE MODE"); }
  void release_writes() override { peer_.exec("COMMIT"); }

 private:
  Logger& log_;
  testing_support::PostgresServer server_;
  PgPeer peer_;
};

// A payment report of `user` for `amount`, keyed by `id` with `provider`.
inline PaymentRecord payment(std::int64_t user, double amount, std::string provider,
                             std::string id) {
  return PaymentRecord{.user_id = user,
                       .amount = amount,
                       .provider = std::move(provider),
                       .provider_payment_id = std::move(id)};
}

// The chats of claimed messages, in their order.
inline std::vector<std::int64_t> chats(const std::vector<OutboxMessage>& messages) {
  std::vector<std::int64_t> found;
  for (const auto& m : messages) {
    found.push_back(m.chat_id);
  }
  return found;
}

// The results of tasks started together, in the order they were started.
template <class T>
class Results {
 public:
  using MakeTask = std::function<awaitable<T>(std::size_t)>;

  void spawn(boost::asio::io_context& io, std::size_t count, const MakeTask& make_task) {
    values_.resize(count);
    left_ = count;
    for (std::size_t i = 0; i < count; ++i) {
      boost::asio::co_spawn(io, make_task(i), [this, i, &io](std::exception_ptr error, T value) {
        if (error && !first_error_) {
          first_error_ = error;
        }
        values_[i] = std::move(value);
        if (--left_ == 0) {
          io.stop();  // a PostgreSQL store's connections would keep the loop running
        }
      });
    }
  }

  std::vector<T> take() {
    if (first_error_) {
      std::rethrow_exception(first_error_);
    }
    EXPECT_EQ(left_, 0u) << "some tasks never finished";
    return std::move(values_);
  }

 private:
  std::vector<T> values_;
  std::size_t left_ = 0;
  std::exception_ptr first_error_;
};

}  // namespace host::store::testing
