#include "host/account_store/sqlite_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "host/account_store/sqlite_checkpointer.hpp"
#include "host/account_store/sqlite_database.hpp"
#include "host/account_store/sqlite_schema.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host::store {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing_support::run;
using testing_support::TempDatabase;

// The results of tasks started together, in the order they were started.
template <class T>
class Results {
 public:
  using MakeTask = std::function<awaitable<T>(std::size_t)>;

  void spawn(asio::io_context& io, std::size_t count, const MakeTask& make_task) {
    values_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      asio::co_spawn(io, make_task(i), [this, i](std::exception_ptr error, T value) {
        if (error && !first_error_) {
          first_error_ = error;
        }
        values_[i] = std::move(value);
      });
    }
  }

  std::vector<T> take() {
    if (first_error_) {
      std::rethrow_exception(first_error_);
    }
    return std::move(values_);
  }

 private:
  std::vector<T> values_;
  std::exception_ptr first_error_;
};

// Starts `count` tasks at once and runs `io` until all are done.
template <class T>
std::vector<T> run_together(asio::io_context& io, std::size_t count,
                            const typename Results<T>::MakeTask& make_task) {
  Results<T> results;
  results.spawn(io, count, make_task);
  io.restart();
  io.run();
  return results.take();
}

// What an awaited operation ended with: "ok", or the text of its error.
awaitable<std::string> outcome(awaitable<void> operation) {
  try {
    co_await std::move(operation);
    co_return "ok";
  } catch (const std::exception& error) {
    co_return error.what();
  }
}

PaymentRecord payment(std::int64_t user, double amount, std::string provider, std::string id) {
  return PaymentRecord{.user_id = user,
                       .amount = amount,
                       .provider = std::move(provider),
                       .provider_payment_id = std::move(id)};
}

constexpr std::string_view kCountPayments = "SELECT count(*) FROM payments";
constexpr std::int64_t kBlockerUser = 1'000'000;

// Every case runs with group commit and with one transaction per write.
class SqliteStoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    reopen();
    peer_ = std::make_unique<sqlite::Database>(file_.path());
    peer_->set_busy_timeout(std::chrono::seconds(5));
  }

  void reopen() {
    store_.reset();
    store_ = SqliteStore::open(file_.path(), SqliteOptions{.group_commit = GetParam()});
  }

  // A second connection to the same file, as another process would have.
  sqlite::Database& peer() { return *peer_; }
  std::int64_t peer_count(const std::string& sql) { return peer_->query_int64(sql); }
  std::int64_t kopecks_of(std::int64_t user) {
    return peer_count("SELECT balance FROM accounts WHERE tg_id = " + std::to_string(user));
  }
  std::int64_t payments_with_id(const std::string& id) {
    return peer_count("SELECT count(*) FROM payments WHERE provider_payment_id = '" + id + "'");
  }

  // Starts `count` tasks so that their jobs queue up together: a second connection holds the write
  // lock while a first write waits for it, and lets go once the tasks have had time to queue
  // behind it. The pause only makes one batch likely; no assertion depends on it.
  template <class T>
  std::vector<T> run_in_one_batch(std::size_t count,
                                  const typename Results<T>::MakeTask& make_task) {
    peer().exec("BEGIN IMMEDIATE");
    asio::co_spawn(io_, store_->update_balance(kBlockerUser, 0.0), asio::detached);
    Results<T> results;
    asio::steady_timer pause(io_, std::chrono::milliseconds(50));
    pause.async_wait([&](boost::system::error_code) {
      results.spawn(io_, count, make_task);
      asio::post(io_, [&] { peer().exec("COMMIT"); });
    });
    io_.restart();
    io_.run();
    return results.take();
  }

  TempDatabase file_;
  asio::io_context io_;
  std::unique_ptr<SqliteStore> store_;
  std::unique_ptr<sqlite::Database> peer_;
};

INSTANTIATE_TEST_SUITE_P(Modes, SqliteStoreTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "GroupCommit" : "TransactionPerWrite";
                         });

TEST_P(SqliteStoreTest, AccountBootstrapCalls) {
  auto& store = *store_;
  const auto account = run(io_, [&]() -> awaitable<std::optional<Account>> {
    EXPECT_EQ(co_await store.get_key_count(7), 0);
    peer().exec("INSERT INTO keys (tg_id) VALUES (7), (7), (7), (8)");
    EXPECT_EQ(co_await store.get_key_count(7), 3);
    EXPECT_EQ(co_await store.get_key_count(8), 1);

    EXPECT_FALSE(co_await store.check_connection_exists(7));
    co_await store.add_connection(7, 12.5, 1, Session{.update_id = 1});
    EXPECT_TRUE(co_await store.check_connection_exists(7));
    co_await store.add_connection(7, 0.0, 0, Session{.update_id = 2});  // left as it is
    EXPECT_FALSE(co_await store.check_connection_exists(8));
    EXPECT_EQ(co_await store.get_balance(7), 12.5);
    EXPECT_EQ(co_await store.get_balance(8), std::nullopt);
    co_return co_await store.get_account(7);
  });
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->tg_id, 7);
  EXPECT_EQ(account->balance, 12.5);
  EXPECT_EQ(account->trial, 1);
  EXPECT_TRUE(account->payments.empty());
  EXPECT_FALSE(run(io_, [&]() { return store.get_account(8); }).has_value());
}

TEST_P(SqliteStoreTest, SumsSmallAmountsExactly) {
  struct Case {
    std::vector<double> amounts;
    double balance;
    std::int64_t kopecks;
  };
  const std::vector<Case> cases = {
      {{0.1, 0.2}, 0.3, 30},
      {{0.07, 0.07, 0.07}, 0.21, 21},
      {{33.33, 33.33, 33.33}, 99.99, 9999},
      {{19.99, 0.01}, 20.0, 2000},
      {{1e9 + 0.01, -1e9}, 0.01, 1},
      {{150.0, -0.5}, 149.5, 14950},
  };
  std::int64_t user = 100;
  for (const auto& c : cases) {
    ++user;
    SCOPED_TRACE("user " + std::to_string(user));
    // update_balance creates the account of a user who has none.
    const auto balance = run(io_, [&]() -> awaitable<double> {
      for (double amount : c.amounts) {
        co_await store_->update_balance(user, amount);
      }
      co_return (co_await store_->get_account(user)).value().balance;
    });
    EXPECT_EQ(balance, c.balance);
    EXPECT_EQ(kopecks_of(user), c.kopecks);
  }
}

TEST_P(SqliteStoreTest, RefusesAmountsItCannotStoreExactly) {
  const std::vector<double> amounts = {std::nan(""),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       1e300,
                                       -1e300,
                                       9.3e16};
  for (double amount : amounts) {
    SCOPED_TRACE(amount);
    using Operation = std::function<awaitable<void>()>;
    const std::vector<Operation> operations = {
        [&] { return store_->update_balance(5, amount); },
        [&] { return store_->add_connection(5, amount, 0, Session{}); },
        [&] { return store_->add_payment(5, amount, "yookassa", "bad"); },
        [&]() -> awaitable<void> { co_await store_->credit_payment(payment(5, amount, "x", "y")); },
    };
    for (const auto& operation : operations) {
      EXPECT_THROW(run(io_, operation), std::invalid_argument);
    }
  }
  EXPECT_EQ(peer_count("SELECT count(*) FROM accounts"), 0);
  EXPECT_EQ(peer_count(std::string(kCountPayments)), 0);
}

TEST_P(SqliteStoreTest, CreditsAPaymentExactlyOnce) {
  auto& store = *store_;
  run(io_, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await store.credit_payment(payment(1, 150.0, "yookassa", "p-1")));
    EXPECT_FALSE(co_await store.credit_payment(payment(1, 150.0, "yookassa", "p-1")));
    // The provider's id is only unique within that provider.
    EXPECT_TRUE(co_await store.credit_payment(payment(1, 0.5, "yoomoney", "p-1")));

    // A payment recorded by add_payment counts as seen; a second record of it throws.
    co_await store.add_payment(2, 10.0, "yookassa", "p-2");
    const auto again = co_await outcome(store.add_payment(2, 10.0, "yookassa", "p-2"));
    EXPECT_THAT(again, HasSubstr("add_payment"));
    EXPECT_THAT(again, HasSubstr("UNIQUE"));
    EXPECT_FALSE(co_await store.credit_payment(payment(2, 10.0, "yookassa", "p-2")));
    // A payment alone creates no account.
    EXPECT_FALSE(co_await store.check_connection_exists(2));
  });
  EXPECT_EQ(kopecks_of(1), 15050);
  EXPECT_EQ(payments_with_id("p-1"), 2);
  EXPECT_EQ(payments_with_id("p-2"), 1);

  const auto account = run(io_, [&] { return store.get_account(1); });
  ASSERT_TRUE(account.has_value());
  ASSERT_EQ(account->payments.size(), 2U);
  EXPECT_EQ(account->payments[0].provider, "yookassa");
  EXPECT_EQ(account->payments[0].amount, 150.0);
  EXPECT_EQ(account->payments[1].provider, "yoomoney");
  EXPECT_EQ(account->payments[1].provider_payment_id, "p-1");
  EXPECT_EQ(account->payments[1].amount, 0.5);
}

// What reconciliation asks before it credits, and what the operator's credit keeps.
TEST_P(SqliteStoreTest, FindsAPaymentByItsKeyWithTheReasonOfAManualCredit) {
  auto& store = *store_;
  auto manual = payment(8, 120.5, "yoomoney", "op-held");
  manual.reason = "support #17: transfer accepted after the protection code";
  run(io_, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await store.find_payment("yoomoney", "op-held"), std::nullopt);
    EXPECT_TRUE(co_await store.credit_payment(manual));
    EXPECT_TRUE(co_await store.credit_payment(payment(8, 10.0, "yookassa", "2f00-1")));
    // A later report of the same payment changes nothing, its reason included.
    EXPECT_FALSE(co_await store.credit_payment(payment(8, 120.5, "yoomoney", "op-held")));
  });

  const auto found = run(io_, [&] { return store.find_payment("yoomoney", "op-held"); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->user_id, 8);
  EXPECT_EQ(found->amount, 120.5);
  EXPECT_EQ(found->reason, manual.reason);
  // The key is the provider and its id together.
  EXPECT_EQ(run(io_, [&] { return store.find_payment("yookassa", "op-held"); }), std::nullopt);
  const auto reported = run(io_, [&] { return store.find_payment("yookassa", "2f00-1"); });
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->reason, std::nullopt);

  const auto account = run(io_, [&] { return store.get_account(8); });
  ASSERT_TRUE(account.has_value());
  ASSERT_EQ(account->payments.size(), 2u);
  EXPECT_EQ(account->payments[0].reason, manual.reason);
  EXPECT_EQ(account->payments[1].reason, std::nullopt);
  EXPECT_EQ(account->balance, 130.5);
}

TEST_P(SqliteStoreTest, AKeyCreditedBeforeWithAnotherUserOrAmountIsAConflict) {
  auto& store = *store_;
  run(io_, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await store.credit_payment(payment(1, 150.0, "yoomoney", "op-7")));
    // The same user and amount in a float of its own spelling are the same payment.
    EXPECT_FALSE(co_await store.credit_payment(payment(1, 150.0000001, "yoomoney", "op-7")));
    for (const auto& [user, amount, says] :
         std::vector<std::tuple<std::int64_t, double, std::string>>{
             {2, 150.0, "user 2 with 150.00"}, {1, 150.01, "user 1 with 150.01"}}) {
      std::string refused;
      try {
        co_await store.credit_payment(payment(user, amount, "yoomoney", "op-7"));
      } catch (const CreditConflict& conflict) {
        refused = conflict.what();
      }
      EXPECT_EQ(refused,
                "payment yoomoney op-7 was credited before to user 1 with 150.00; this "
                "report says " +
                    says + ": not credited");
    }
  });
  EXPECT_EQ(kopecks_of(1), 15000);
  EXPECT_EQ(payments_with_id("op-7"), 1);
  EXPECT_FALSE(run(io_, [&] { return store.check_connection_exists(2); }));
}

// Credits `record` and checks, the moment it completes, that another connection sees the payment:
// a job completes only after the commit that holds it.
awaitable<bool> credit_and_check(SqliteStore& store, sqlite::Database& peer, PaymentRecord record) {
  const auto id = record.provider_payment_id;
  const bool credited = co_await store.credit_payment(std::move(record));
  EXPECT_EQ(
      peer.query_int64("SELECT count(*) FROM payments WHERE provider_payment_id = '" + id + "'"),
      1);
  co_return credited;
}

TEST_P(SqliteStoreTest, ConcurrentDuplicatesCreditOnceAndDistinctPaymentsAllCredit) {
  constexpr std::size_t kCopies = 20;
  constexpr std::size_t kDistinct = 20;
  const auto credited = run_in_one_batch<bool>(kCopies + kDistinct, [&](std::size_t i) {
    const auto id = i < kCopies ? std::string("same") : "distinct-" + std::to_string(i);
    return credit_and_check(*store_, peer(), payment(3, 1.25, "yookassa", id));
  });
  EXPECT_EQ(std::count(credited.begin(), credited.end(), true), 1 + kDistinct);
  EXPECT_EQ(payments_with_id("same"), 1);
  EXPECT_EQ(peer_count(std::string(kCountPayments)), 1 + static_cast<std::int64_t>(kDistinct));
  EXPECT_EQ(kopecks_of(3), 125 * (1 + static_cast<std::int64_t>(kDistinct)));
}

TEST_P(SqliteStoreTest, FailedCreditLeavesNothingAndARetryCreditsOnce) {
  struct Case {
    std::string name;
    bool has_account;  // crediting an existing account updates it; a new one is inserted
    std::string trigger;
  };
  const std::vector<Case> cases = {
      {"balance update fails", true,
       "CREATE TRIGGER fail_credit BEFORE UPDATE ON accounts WHEN NEW.tg_id = 99 "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END"},
      {"account insert fails", false,
       "CREATE TRIGGER fail_credit BEFORE INSERT ON accounts WHEN NEW.tg_id = 99 "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().exec("DELETE FROM accounts; DELETE FROM payments");
    if (c.has_account) {
      run(io_, [&] { return store_->add_connection(99, 5.0, 0, Session{}); });
    }
    peer().exec(c.trigger);
    const auto failed = run(io_, [&]() -> awaitable<std::string> {
      co_return co_await outcome([&]() -> awaitable<void> {
        co_await store_->credit_payment(payment(99, 10.0, "yoomoney", "op-99"));
      }());
    });
    EXPECT_THAT(failed, HasSubstr("credit_payment"));
    EXPECT_THAT(failed, HasSubstr("boom"));
    EXPECT_EQ(payments_with_id("op-99"), 0);
    EXPECT_EQ(peer_count("SELECT coalesce(sum(balance), 0) FROM accounts"),
              c.has_account ? 500 : 0);

    peer().exec("DROP TRIGGER fail_credit");
    EXPECT_TRUE(
        run(io_, [&] { return store_->credit_payment(payment(99, 10.0, "yoomoney", "op-99")); }));
    EXPECT_FALSE(
        run(io_, [&] { return store_->credit_payment(payment(99, 10.0, "yoomoney", "op-99")); }));
    EXPECT_EQ(payments_with_id("op-99"), 1);
    EXPECT_EQ(kopecks_of(99), c.has_account ? 1500 : 1000);
  }
}

TEST_P(SqliteStoreTest, AFailingWriteDoesNotTakeItsBatchWithIt) {
  run(io_, [&]() -> awaitable<void> {
    co_await store_->add_connection(99, 0.0, 0, Session{});
    co_await store_->add_payment(4, 1.0, "yookassa", "seen");
  });
  peer().exec(
      "CREATE TRIGGER fail_credit BEFORE UPDATE ON accounts WHEN NEW.tg_id = 99 "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  using Operation = std::function<awaitable<void>()>;
  const std::vector<Operation> operations = {
      [&]() -> awaitable<void> {
        co_await store_->credit_payment(payment(4, 2.0, "yookassa", "a"));
      },
      [&]() -> awaitable<void> {
        co_await store_->credit_payment(payment(99, 3.0, "yookassa", "b"));
      },
      [&] { return store_->add_payment(4, 1.0, "yookassa", "seen"); },
      [&] { return store_->update_balance(5, 7.0); },
      [&]() -> awaitable<void> {
        co_await store_->credit_payment(payment(4, 4.0, "yookassa", "c"));
      },
  };
  const auto outcomes = run_in_one_batch<std::string>(
      operations.size(), [&](std::size_t i) { return outcome(operations[i]()); });
  EXPECT_EQ(outcomes[0], "ok");
  EXPECT_THAT(outcomes[1], HasSubstr("boom"));
  EXPECT_THAT(outcomes[2], HasSubstr("add_payment"));
  EXPECT_EQ(outcomes[3], "ok");
  EXPECT_EQ(outcomes[4], "ok");
  EXPECT_EQ(kopecks_of(4), 600);
  EXPECT_EQ(kopecks_of(5), 700);
  EXPECT_EQ(kopecks_of(99), 0);
  EXPECT_EQ(payments_with_id("b"), 0);
  EXPECT_EQ(peer_count(std::string(kCountPayments)), 3);
}

TEST_P(SqliteStoreTest, KeepsItsDataAcrossCloseAndReopen) {
  run(io_, [&]() -> awaitable<void> {
    co_await store_->add_connection(6, 0.0, 1, Session{});
    co_await store_->credit_payment(payment(6, 100.0, "yookassa", "first"));
    co_await store_->credit_payment(payment(6, 0.01, "yoomoney", "second"));
  });
  // Jobs still queued when the store closes are finished, not dropped.
  constexpr std::size_t kPending = 50;
  std::atomic<std::size_t> queued = 0;
  Results<bool> pending;
  pending.spawn(io_, kPending, [&](std::size_t i) -> awaitable<bool> {
    ++queued;
    return store_->credit_payment(payment(6, 1.0, "yookassa", "late-" + std::to_string(i)));
  });
  io_.restart();
  while (queued < kPending) {
    io_.run_one();
  }
  io_.poll();
  store_.reset();
  io_.run();
  const auto late = pending.take();
  EXPECT_EQ(std::count(late.begin(), late.end(), true), kPending);

  EXPECT_EQ(peer_count("PRAGMA user_version"), sqlite::schema_version());
  EXPECT_EQ(peer().query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(peer_count("PRAGMA page_size"), SqliteOptions{}.page_size);

  reopen();
  const auto account = run(io_, [&]() -> awaitable<std::optional<Account>> {
    EXPECT_FALSE(co_await store_->credit_payment(payment(6, 100.0, "yookassa", "first")));
    co_return co_await store_->get_account(6);
  });
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->balance, 150.01);
  EXPECT_EQ(account->trial, 1);
  ASSERT_EQ(account->payments.size(), 2 + kPending);
  EXPECT_EQ(account->payments[0].provider_payment_id, "first");
  EXPECT_EQ(account->payments[1].provider_payment_id, "second");
  EXPECT_EQ(account->payments[1].amount, 0.01);
  const std::regex iso_utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(account->payments[0].created_at, iso_utc))
      << account->payments[0].created_at;
}

TEST_P(SqliteStoreTest, CompletesOnTheCallersExecutor) {
  // The caller's own io_context, on this thread.
  run(io_, [&]() -> awaitable<void> {
    const auto here = io_.get_executor();
    EXPECT_EQ(co_await store_->get_key_count(1), 0);
    EXPECT_TRUE(here.running_in_this_thread());
    co_await store_->update_balance(1, 1.0);
    EXPECT_TRUE(here.running_in_this_thread());
  });

  // A strand of an io_context that two other threads run.
  asio::io_context other;
  auto work = asio::make_work_guard(other);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] { other.run(); });
  }
  const auto strand = asio::make_strand(other);
  auto done = asio::co_spawn(
      strand,
      [&]() -> awaitable<int> {
        int on_strand = 0;
        for (int i = 0; i < 20; ++i) {
          co_await store_->credit_payment(payment(2, 1.0, "yookassa", "s-" + std::to_string(i)));
          on_strand += strand.running_in_this_thread() ? 1 : 0;
          const auto failed = co_await outcome(store_->add_payment(2, 1.0, "yookassa", "s-0"));
          on_strand += strand.running_in_this_thread() && failed != "ok" ? 1 : 0;
        }
        co_return on_strand;
      },
      asio::use_future);
  const int on_strand = done.get();
  work.reset();
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(on_strand, 40);
}

TEST(SqliteStore, SumsTenThousandCreditsOfOneKopeckExactly) {
  TempDatabase file;
  asio::io_context io;
  auto store = SqliteStore::open(file.path());
  constexpr std::size_t kCredits = 10'000;
  const auto credited = run_together<bool>(io, kCredits, [&](std::size_t i) {
    return store->credit_payment(payment(8, 0.01, "yoomoney", "k-" + std::to_string(i)));
  });
  EXPECT_EQ(std::count(credited.begin(), credited.end(), true), kCredits);
  const auto account = run(io, [&] { return store->get_account(8); });
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->balance, 100.0);
  EXPECT_EQ(account->payments.size(), kCredits);
}

// A file of the first schema version, with its index of payments by user and SQLite's default
// page size, payments in it.
TEST(SqliteStore, UpgradesAnOlderFileAndKeepsItsPayments) {
  TempDatabase file;
  asio::io_context io;
  auto store = SqliteStore::open(file.path(), {.page_size = 4096});
  run(io, [&] { return store->credit_payment(payment(3, 50.0, "yoomoney", "op-1")); });
  store.reset();
  {
    sqlite::Database older(file.path());
    older.exec(
        "DROP TABLE outbox; CREATE INDEX payments_by_tg_id ON payments (tg_id); "
        "ALTER TABLE payments DROP COLUMN reason; PRAGMA user_version = 1");
  }

  store = SqliteStore::open(file.path());
  sqlite::Database peer(file.path());
  EXPECT_EQ(peer.query_int64("PRAGMA user_version"), sqlite::schema_version());
  EXPECT_EQ(peer.query_int64("SELECT count(*) FROM sqlite_schema WHERE name = 'payments_by_tg_id'"),
            0);
  EXPECT_EQ(peer.query_int64("PRAGMA page_size"), 4096);
  EXPECT_FALSE(
      run(io, [&] { return store->credit_payment(payment(3, 50.0, "yoomoney", "op-1")); }));
  const auto account = run(io, [&] { return store->get_account(3); });
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->balance, 50.0);
  ASSERT_EQ(account->payments.size(), 1u);
}

// A file the version-2 store made (testdata/accounts-v2.db: three credits of two users, and an
// account without payments) is upgraded in place and keeps every balance, payment and key.
TEST(SqliteStore, UpgradesAVersionTwoFileInPlace) {
  TempDatabase file;
  std::filesystem::copy_file(TOPUP_TESTDATA_DIR "/accounts-v2.db", file.path());
  {
    sqlite::Database older(file.path());
    ASSERT_EQ(older.query_int64("PRAGMA user_version"), 2);
  }
  asio::io_context io;
  auto store = SqliteStore::open(file.path());
  EXPECT_EQ(sqlite::Database(file.path()).query_int64("PRAGMA user_version"),
            sqlite::schema_version());
  const auto ann = run(io, [&] { return store->get_account(42); });
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->balance, 150.01);
  ASSERT_EQ(ann->payments.size(), 2u);
  EXPECT_EQ(ann->payments[0].provider_payment_id, "2d1e-0001");
  EXPECT_EQ(ann->payments[0].reason, std::nullopt);
  EXPECT_EQ(ann->payments[1].amount, 0.01);
  EXPECT_EQ(run(io, [&] { return store->get_balance(-100123); }), 300.5);
  EXPECT_EQ(run(io, [&] { return store->get_balance(7); }), 0.0);
  // The keys still guard against a second credit, and new credits queue their messages.
  EXPECT_FALSE(
      run(io, [&] { return store->credit_payment(payment(42, 150.0, "yookassa", "2d1e-0001")); }));
  auto next = payment(42, 5.0, "yookassa", "2d1e-0002");
  next.success_message = "+5";
  EXPECT_TRUE(run(io, [&] { return store->credit_payment(next); }));
  EXPECT_EQ(run(io, [&] { return store->outbox_stats(); }).pending, 1);
}

TEST(SqliteStore, RefusesFilesItCannotUse) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> prepare;
    std::vector<std::string> message;
  };
  const std::vector<Case> cases = {
      {"schema newer than this build",
       [](const std::string& path) { sqlite::Database(path).exec("PRAGMA user_version = 1000"); },
       {"newer", "1000"}},
      {"not a database",
       [](const std::string& path) { std::ofstream(path) << std::string(4096, 'x'); },
       {"not a database"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDatabase file;
    c.prepare(file.path());
    try {
      SqliteStore::open(file.path());
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr(file.path()));
      for (const auto& part : c.message) {
        EXPECT_THAT(error.what(), HasSubstr(part));
      }
    }
  }
  // The newer file is left as it was.
  TempDatabase file;
  sqlite::Database(file.path()).exec("PRAGMA user_version = 1000");
  EXPECT_THROW(SqliteStore::open(file.path()), std::runtime_error);
  sqlite::Database peer(file.path());
  EXPECT_EQ(peer.query_int64("PRAGMA user_version"), 1000);
  EXPECT_EQ(peer.query_int64("SELECT count(*) FROM sqlite_master"), 0);
  EXPECT_EQ(peer.query_text("PRAGMA journal_mode"), "delete");
}

TEST(SqliteCheckpointer, AFileItCannotConfigureIsAnErrorNotATermination) {
  TempDatabase file;
  std::ofstream(file.path()) << std::string(4096, 'x');
  EXPECT_THROW(sqlite::Checkpointer(file.path(), std::chrono::seconds(1), 100), std::exception);
}

// The log is copied back beside the writer, and the writer's next commit after the copy starts
// the log afresh, so that its file stops growing; nothing written is lost on the way.
TEST(SqliteCheckpointer, CopiesTheLogBackAndLetsTheWriterStartItAfresh) {
  constexpr int kStartFrames = 50;
  TempDatabase file;
  sqlite::Database writer(file.path());
  sqlite::configure(writer, std::chrono::seconds(5));
  writer.exec("CREATE TABLE rows (body BLOB NOT NULL)");
  sqlite::Checkpointer checkpointer(file.path(), std::chrono::seconds(5), kStartFrames);
  int frames = 0;
  writer.on_wal_commit([&](int now) {
    frames = now;
    checkpointer.log_grew(writer, now);
  });
  // A page-sized row a commit: about one frame each.
  auto insert = writer.prepare("INSERT INTO rows (body) VALUES (zeroblob(3000))");
  int rows = 0;
  while (frames < kStartFrames) {
    insert.execute();
    ++rows;
  }
  // The rows reach the database file itself with no help from the writer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::filesystem::file_size(file.path()) < static_cast<std::uintmax_t>(rows) * 3000) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the log was not copied back";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  while (!checkpointer.finish(writer)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the copy was never reported done";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  insert.execute();
  ++rows;
  EXPECT_LT(frames, 5) << "the commit after a finished checkpoint did not restart the log";

  sqlite::Database peer(file.path());
  EXPECT_EQ(peer.query_int64("SELECT count(*) FROM rows"), rows);
}

}  // namespace
}  // namespace host::store
