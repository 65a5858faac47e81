// The account store's behaviour, one table of cases for every backend: SQLite and PostgreSQL, each
// with group commit and with a transaction per write, on a real file and a real server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "host/account_store/test_backends.hpp"
#include "host/text/time.hpp"
#include "tests/support/run.hpp"

namespace host::store {
namespace {

namespace asio = boost::asio;
using testing::AccountWrite;
using testing::chats;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::payment;
using testing::Results;
using testing_support::run;

// Starts `count` tasks at once and runs `io` until all are done.
template <class T>
std::vector<T> run_together(asio::io_context& io, std::size_t count,
                            const typename Results<T>::MakeTask& make_task) {
  // The results object lives on this stack frame while the tasks run, so run() must go on until
  // the last task ends before take() hands the values out.
  Results<T> results;
  results.spawn(io, count, make_task);
  // An io_context that ran out of work stays stopped, and run() would then return at once without
  // starting a task; restart() clears that state.
  io.restart();
  io.run();
  return results.take();
}

// What an awaited operation ended with: "ok", or the text of its error.
awaitable<std::string> outcome(awaitable<void> operation) {
  // An exception that leaves the awaited coroutine surfaces at the co_await and is turned into
  // text, so a batch of tasks can hold failures beside successes. Only std::exception is caught;
  // anything else passes through.
  try {
    co_await std::move(operation);
    co_return "ok";
  } catch (const std::exception& error) {
    co_return error.what();
  }
}

constexpr std::string_view kCountPayments = "SELECT count(*) FROM payments";
// The user whose write opens a batch in run_in_one_batch. The id is far from those the cases use,
// because that write leaves an account of zero kopecks behind.
constexpr std::int64_t kBlockerUser = 1'000'000;

// One backend with one commit mode. The name ends up in the test's own name, so it must be unique
// and hold only letters, digits and underscores.
struct Variant {
  std::string name;
  bool postgres;
  bool group_commit;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages; without
// it a parameter would be shown as raw bytes.
void PrintTo(const Variant& variant, std::ostream* out) {
  *out << variant.name;
}

class AccountStoreTest : public ::testing::TestWithParam<Variant> {
 protected:
  // GTEST_SKIP returns from here with backend_ and store_ still null. TearDown runs all the same,
  // so close() has to work without a store.
  void SetUp() override {
    if (GetParam().postgres) {
      if (!testing_support::PostgresServer::available()) {
        GTEST_SKIP() << "PostgreSQL 15 is not installed; scripts/setup.sh installs postgresql-15";
      }
      backend_ = std::make_unique<testing::PgBackend>(log_);
    } else {
      backend_ = std::make_unique<testing::SqliteBackend>();
    }
    reopen();
  }
  void TearDown() override { close(); }

  // The old store is gone before the new one opens on the same backend, so whatever the new one
  // knows it has read from the database.
  void reopen() {
    close();
    store_ = backend_->open(io_, GetParam().group_commit);
  }
  // Lets what the store left on the loop (a PostgreSQL store's connections) end.
  void close() {
    // The store goes first, since its destruction is what lets its remaining handlers finish;
    // run() then returns once the loop has no work left. With the store still open, a PostgreSQL
    // connection could keep run() from returning.
    store_.reset();
    io_.restart();
    io_.run();
  }

  testing::Backend& peer() { return *backend_; }
  std::int64_t peer_count(const std::string& sql) { return backend_->integer(sql); }
  // Reads the stored integer itself, so a test sees the exact kopecks and not a value that has
  // been through the conversion to roubles.
  std::int64_t kopecks_of(std::int64_t user) {
    return peer_count("SELECT balance FROM accounts WHERE tg_id = " + std::to_string(user));
  }
  // Counts over all providers: two providers that use the same id give 2. The id goes into the SQL
  // text as it is, so it must not contain a quote.
  std::int64_t payments_with_id(const std::string& id) {
    return peer_count("SELECT count(*) FROM payments WHERE provider_payment_id = '" + id + "'");
  }

  // Starts `count` tasks so that their writes queue up together: the test's connection holds the
  // writes back while a first write waits, and lets go once the tasks have had time to queue
  // behind it. The pause only makes one batch likely; no assertion depends on it.
  template <class T>
  std::vector<T> run_in_one_batch(std::size_t count,
                                  const typename Results<T>::MakeTask& make_task) {
    peer().hold_writes();
    // With writes held back, this one cannot finish, and the tasks spawned later find it ahead of
    // them. Adding 0.0 changes no sum a test checks.
    asio::co_spawn(io_, store_->update_balance(kBlockerUser, 0.0), asio::detached);
    Results<T> results;
    asio::steady_timer pause(io_, std::chrono::milliseconds(50));
    // The handler refers to locals of this function, which is sound only because run() below does
    // not return before the handler and the tasks are done.
    pause.async_wait([&](boost::system::error_code) {
      results.spawn(io_, count, make_task);
      // Posted, not called directly, so that the tasks spawned just before get a turn on the loop
      // and can queue their writes before the hold ends.
      asio::post(io_, [&] { peer().release_writes(); });
    });
    io_.restart();
    io_.run();
    return results.take();
  }

  // Credits one payment with a message to its user.
  bool credit(std::int64_t user, std::string id, std::optional<std::string> message) {
    PaymentRecord record = payment(user, 100.0, "yoomoney", std::move(id));
    record.success_message = std::move(message);
    return run(io_, store_->credit_payment(std::move(record)));
  }
  std::vector<OutboxMessage> claim(std::size_t limit = 10) {
    return run(io_, store_->claim_messages(limit, std::chrono::minutes(1)));
  }
  std::vector<std::int64_t> extend(std::vector<std::int64_t> ids) {
    return run(io_, store_->extend_claims(std::move(ids), std::chrono::minutes(1)));
  }

  // Members are destroyed in reverse order: the store goes before the backend that opened it and
  // before the loop it was opened on. Keep store_ last.
  Logger log_{LogLevel::warning};
  asio::io_context io_;
  std::unique_ptr<testing::Backend> backend_;
  std::unique_ptr<AccountStore> store_;
};

// The two backends crossed with the two commit modes. The last argument takes the test's suffix
// from the variant, so a failure names its backend and mode instead of an index.
INSTANTIATE_TEST_SUITE_P(Backends, AccountStoreTest,
                         ::testing::Values(Variant{"SqliteGroupCommit", false, true},
                                           Variant{"SqliteTransactionPerWrite", false, false},
                                           Variant{"PostgresGroupCommit", true, true},
                                           Variant{"PostgresTransactionPerWrite", true, false}),
                         [](const auto& info) { return info.param.name; });

TEST_P(AccountStoreTest, AccountBootstrapCalls) {
  auto& store = *store_;
  const auto account = run(io_, [&]() -> awaitable<std::optional<Account>> {
    EXPECT_EQ(co_await store.get_key_count(7), 0);
    // The rows go in through the test's own connection after the store has already answered 0, so
    // the next count has to come from the table.
    peer().exec("INSERT INTO keys (tg_id) VALUES (7), (7), (7), (8)");
    EXPECT_EQ(co_await store.get_key_count(7), 3);
    EXPECT_EQ(co_await store.get_key_count(8), 1);

    EXPECT_FALSE(co_await store.check_connection_exists(7));
    co_await store.add_connection(7, 12.5, 1, Session{.update_id = 1});
    EXPECT_TRUE(co_await store.check_connection_exists(7));
    co_await store.add_connection(7, 0.0, 0, Session{.update_id = 2});  // left as it is
    EXPECT_FALSE(co_await store.check_connection_exists(8));
    EXPECT_EQ(co_await store.get_balance(7), 12.5);
    // An unknown user has no balance at all, which callers can tell apart from a balance of zero.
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

TEST_P(AccountStoreTest, SumsSmallAmountsExactly) {
  struct Case {
    std::vector<double> amounts;
    double balance;
    std::int64_t kopecks;
  };
  // The row with 1e9 + 0.01 has the widest spread: the double is slightly off, yet it rounds to
  // 100000000001 kopecks, and taking away 100000000000 leaves exactly 1.
  const std::vector<Case> cases = {
      {{0.1, 0.2}, 0.3, 30},
      {{0.07, 0.07, 0.07}, 0.21, 21},
      {{33.33, 33.33, 33.33}, 99.99, 9999},
      {{19.99, 0.01}, 20.0, 2000},
      {{1e9 + 0.01, -1e9}, 0.01, 1},
      {{150.0, -0.5}, 149.5, 14950},
  };
  // Each case gets a user of its own, from 101 up, so its sum starts from nothing.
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

TEST_P(AccountStoreTest, RefusesAmountsItCannotStoreExactly) {
  // The last amount is the near miss: 9.3e16 would fit in 64 bits as roubles, but as kopecks it is
  // 9.3e18, past the limit of about 9.22e18.
  const std::vector<double> amounts = {std::nan(""),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       1e300,
                                       -1e300,
                                       9.3e16};
  for (double amount : amounts) {
    SCOPED_TRACE(amount);
    using Operation = std::function<awaitable<void>()>;
    // Functions rather than awaitables, since an awaitable can be awaited only once and has to be
    // made at the moment it runs. credit_payment returns a bool, so it is wrapped in a coroutine
    // that drops it to fit the common type.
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
  // Nothing else writes in this case, so the whole tables must be empty: a refused amount leaves
  // no account and no payment row.
  EXPECT_EQ(peer_count("SELECT count(*) FROM accounts"), 0);
  EXPECT_EQ(peer_count(std::string(kCountPayments)), 0);
}

TEST_P(AccountStoreTest, CreditsAPaymentExactlyOnce) {
  auto& store = *store_;
  run(io_, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await store.credit_payment(payment(1, 150.0, "yookassa", "p-1")));
    EXPECT_FALSE(co_await store.credit_payment(payment(1, 150.0, "yookassa", "p-1")));
    // The provider's id is only unique within that provider.
    EXPECT_TRUE(co_await store.credit_payment(payment(1, 0.5, "yoomoney", "p-1")));

    // A payment recorded by add_payment counts as seen; a second record of it throws.
    co_await store.add_payment(2, 10.0, "yookassa", "p-2");
    // The error names the store's method and carries the database's own words, which SQLite spells
    // UNIQUE and PostgreSQL unique.
    const auto again = co_await outcome(store.add_payment(2, 10.0, "yookassa", "p-2"));
    EXPECT_THAT(again, HasSubstr("add_payment"));
    EXPECT_THAT(again, ContainsRegex("UNIQUE|unique"));
    EXPECT_FALSE(co_await store.credit_payment(payment(2, 10.0, "yookassa", "p-2")));
    // A payment alone creates no account.
    EXPECT_FALSE(co_await store.check_connection_exists(2));
  });
  // 15000 from the first credit and 50 from the other provider's; the repeat between them adds
  // nothing.
  EXPECT_EQ(kopecks_of(1), 15050);
  EXPECT_EQ(payments_with_id("p-1"), 2);
  EXPECT_EQ(payments_with_id("p-2"), 1);

  const auto account = run(io_, [&] { return store.get_account(1); });
  ASSERT_TRUE(account.has_value());
  // Payments come back in the order they were credited, which the indexes below rely on.
  ASSERT_EQ(account->payments.size(), 2U);
  EXPECT_EQ(account->payments[0].provider, "yookassa");
  EXPECT_EQ(account->payments[0].amount, 150.0);
  EXPECT_EQ(account->payments[1].provider, "yoomoney");
  EXPECT_EQ(account->payments[1].provider_payment_id, "p-1");
  EXPECT_EQ(account->payments[1].amount, 0.5);
}

// What reconciliation asks before it credits, and what the operator's credit keeps.
TEST_P(AccountStoreTest, FindsAPaymentByItsKeyWithTheReasonOfAManualCredit) {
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
  // The reason is still the one from the first credit, although the repeat carried none.
  EXPECT_EQ(found->reason, manual.reason);
  // The key is the provider and its id together.
  EXPECT_EQ(run(io_, [&] { return store.find_payment("yookassa", "op-held"); }), std::nullopt);
  const auto reported = run(io_, [&] { return store.find_payment("yookassa", "2f00-1"); });
  ASSERT_TRUE(reported.has_value());
  // A credit made without a reason reads back as no value, not as an empty text.
  EXPECT_EQ(reported->reason, std::nullopt);

  const auto account = run(io_, [&] { return store.get_account(8); });
  ASSERT_TRUE(account.has_value());
  ASSERT_EQ(account->payments.size(), 2u);
  EXPECT_EQ(account->payments[0].reason, manual.reason);
  EXPECT_EQ(account->payments[0].user_id, 8);
  EXPECT_EQ(account->payments[1].reason, std::nullopt);
  // 120.5 + 10.0: the repeated report of op-held did not count again.
  EXPECT_EQ(account->balance, 130.5);
}

TEST_P(AccountStoreTest, AKeyCreditedBeforeWithAnotherUserOrAmountIsAConflict) {
  auto& store = *store_;
  run(io_, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await store.credit_payment(payment(1, 150.0, "yoomoney", "op-7")));
    // The same user and amount in a float of its own spelling are the same payment.
    EXPECT_FALSE(co_await store.credit_payment(payment(1, 150.0000001, "yoomoney", "op-7")));
    for (const auto& [user, amount, says] :
         std::vector<std::tuple<std::int64_t, double, std::string>>{
             {2, 150.0, "user 2 with 150 ₽"}, {1, 150.01, "user 1 with 150,01 ₽"}}) {
      std::string refused;
      try {
        co_await store.credit_payment(payment(user, amount, "yoomoney", "op-7"));
      } catch (const CreditConflict& conflict) {
        refused = conflict.what();
      }
      EXPECT_EQ(refused,
                "payment yoomoney op-7 was credited before to user 1 with 150 ₽; this "
                "report says " +
                    says + ": not credited");
    }
  });
  EXPECT_EQ(kopecks_of(1), 15000);
  EXPECT_EQ(payments_with_id("op-7"), 1);
  EXPECT_FALSE(run(io_, [&] { return store.check_connection_exists(2); }));
}

// Credits `record` and checks, the moment it completes, that another connection sees the payment:
// a write completes only after the commit that holds it.
awaitable<bool> credit_and_check(AccountStore& store, testing::Backend& peer,
                                 PaymentRecord record) {
  // Copied out first, because the record is moved into the store on the next line.
  const auto id = record.provider_payment_id;
  const bool credited = co_await store.credit_payment(std::move(record));
  // Holds for duplicates too: a copy may be told false only once the credit that beat it is
  // committed and visible.
  EXPECT_EQ(peer.integer("SELECT count(*) FROM payments WHERE provider_payment_id = '" + id + "'"),
            1);
  co_return credited;
}

TEST_P(AccountStoreTest, ConcurrentDuplicatesCreditOnceAndDistinctPaymentsAllCredit) {
  constexpr std::size_t kCopies = 20;
  constexpr std::size_t kDistinct = 20;
  // Tasks 0 to 19 all carry the id "same"; tasks 20 to 39 carry one id each.
  const auto credited = run_in_one_batch<bool>(kCopies + kDistinct, [&](std::size_t i) {
    const auto id = i < kCopies ? std::string("same") : "distinct-" + std::to_string(i);
    return credit_and_check(*store_, peer(), payment(3, 1.25, "yookassa", id));
  });
  // One of the 20 copies wins and all 20 distinct payments do, so 21 are true. Which copy wins is
  // left open.
  EXPECT_EQ(std::count(credited.begin(), credited.end(), true), 1 + kDistinct);
  EXPECT_EQ(payments_with_id("same"), 1);
  EXPECT_EQ(peer_count(std::string(kCountPayments)), 1 + static_cast<std::int64_t>(kDistinct));
  // 21 credits of 125 kopecks make 2625.
  EXPECT_EQ(kopecks_of(3), 125 * (1 + static_cast<std::int64_t>(kDistinct)));
}

// The payment row and the balance change stand or fall together. If the row outlived a failed
// balance write, the retry would be taken for a duplicate and the user would never get the money.
TEST_P(AccountStoreTest, FailedCreditLeavesNothingAndARetryCreditsOnce) {
  struct Case {
    std::string name;
    bool has_account;  // crediting an existing account updates it; a new one is inserted
    AccountWrite failing;
  };
  const std::vector<Case> cases = {
      {"balance update fails", true, AccountWrite::update},
      {"account insert fails", false, AccountWrite::insert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same store and the same user and payment id, so the second needs the
    // tables emptied.
    peer().exec("DELETE FROM accounts");
    peer().exec("DELETE FROM payments");
    if (c.has_account) {
      run(io_, [&] { return store_->add_connection(99, 5.0, 0, Session{}); });
    }
    peer().fail_account_writes(c.failing, 99);
    const auto failed = run(io_, [&]() -> awaitable<std::string> {
      // The inner lambda is a temporary that lives until the whole co_await expression ends. Its
      // coroutine reaches store_ through that object, so calling it earlier and keeping only the
      // awaitable would leave it dangling.
      co_return co_await outcome([&]() -> awaitable<void> {
        co_await store_->credit_payment(payment(99, 10.0, "yoomoney", "op-99"));
      }());
    });
    EXPECT_THAT(failed, HasSubstr("credit_payment"));
    EXPECT_THAT(failed, HasSubstr("boom"));
    EXPECT_EQ(payments_with_id("op-99"), 0);
    // The 5.0 the account began with is still 500 kopecks. Without an account the sum runs over no
    // rows and is NULL, which coalesce turns into 0.
    EXPECT_EQ(peer_count("SELECT coalesce(sum(balance), 0) FROM accounts"),
              c.has_account ? 500 : 0);

    peer().stop_failing();
    // The retry uses the same key and must count as new; the call after it shows that the key is
    // now taken.
    EXPECT_TRUE(
        run(io_, [&] { return store_->credit_payment(payment(99, 10.0, "yoomoney", "op-99")); }));
    EXPECT_FALSE(
        run(io_, [&] { return store_->credit_payment(payment(99, 10.0, "yoomoney", "op-99")); }));
    EXPECT_EQ(payments_with_id("op-99"), 1);
    // 500 + 1000 with an account, 1000 without.
    EXPECT_EQ(kopecks_of(99), c.has_account ? 1500 : 1000);
  }
}

// Five writes are queued together and two of them must fail, one on the injected error and one on
// a repeated key. Each caller gets the outcome of its own write, and the other three are kept,
// with group commit as well as without.
TEST_P(AccountStoreTest, AFailingWriteDoesNotTakeItsBatchWithIt) {
  run(io_, [&]() -> awaitable<void> {
    // User 99 needs an account beforehand, so that crediting it is an update, the kind of write
    // made to fail below.
    co_await store_->add_connection(99, 0.0, 0, Session{});
    co_await store_->add_payment(4, 1.0, "yookassa", "seen");
  });
  peer().fail_account_writes(AccountWrite::update, 99);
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
  // 200 + 400 from payments a and c. The payment "seen" was only recorded, and add_payment changes
  // no balance.
  EXPECT_EQ(kopecks_of(4), 600);
  EXPECT_EQ(kopecks_of(5), 700);
  EXPECT_EQ(kopecks_of(99), 0);
  EXPECT_EQ(payments_with_id("b"), 0);
  // The rows are seen, a and c; b and the second record of seen left none.
  EXPECT_EQ(peer_count(std::string(kCountPayments)), 3);
}

TEST_P(AccountStoreTest, KeepsItsDataAcrossCloseAndReopen) {
  run(io_, [&]() -> awaitable<void> {
    co_await store_->add_connection(6, 0.0, 1, Session{});
    co_await store_->credit_payment(payment(6, 100.0, "yookassa", "first"));
    co_await store_->credit_payment(payment(6, 0.01, "yoomoney", "second"));
  });
  reopen();
  const auto account = run(io_, [&]() -> awaitable<std::optional<Account>> {
    // The new store object has never handled this payment, so it can know the duplicate only from
    // the stored rows.
    EXPECT_FALSE(co_await store_->credit_payment(payment(6, 100.0, "yookassa", "first")));
    co_return co_await store_->get_account(6);
  });
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->balance, 100.01);
  EXPECT_EQ(account->trial, 1);
  ASSERT_EQ(account->payments.size(), 2u);
  EXPECT_EQ(account->payments[0].provider_payment_id, "first");
  EXPECT_EQ(account->payments[1].provider_payment_id, "second");
  EXPECT_EQ(account->payments[1].amount, 0.01);
  // UTC with exactly three digits of milliseconds and a closing Z. regex_match must match the
  // whole text, so anything before or after fails.
  const std::regex iso_utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(account->payments[0].created_at, iso_utc))
      << account->payments[0].created_at;
}

TEST_P(AccountStoreTest, CompletesOnTheCallersExecutor) {
  // The caller's own io_context, on this thread.
  run(io_, [&]() -> awaitable<void> {
    const auto here = io_.get_executor();
    EXPECT_EQ(co_await store_->get_key_count(1), 0);
    EXPECT_TRUE(here.running_in_this_thread());
    co_await store_->update_balance(1, 1.0);
    EXPECT_TRUE(here.running_in_this_thread());
  });

  // A strand of an io_context that two other threads run, while this thread runs the store's own
  // loop, as the message sender's thread calls a store that the event loop runs.
  asio::io_context other;
  auto other_work = asio::make_work_guard(other);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] { other.run(); });
  }
  const auto strand = asio::make_strand(other);
  int on_strand = 0;
  std::exception_ptr failure;
  auto store_work = asio::make_work_guard(io_);
  asio::co_spawn(
      strand,
      [&]() -> awaitable<int> {
        int count = 0;
        for (int i = 0; i < 20; ++i) {
          co_await store_->credit_payment(payment(2, 1.0, "yookassa", "s-" + std::to_string(i)));
          count += strand.running_in_this_thread() ? 1 : 0;
          const auto failed = co_await outcome(store_->add_payment(2, 1.0, "yookassa", "s-0"));
          count += strand.running_in_this_thread() && failed != "ok" ? 1 : 0;
        }
        co_return count;
      },
      [&](std::exception_ptr error, int count) {
        asio::post(io_, [&, error, count] {
          failure = error;
          on_strand = count;
          io_.stop();  // a PostgreSQL store's connections would keep the loop running
        });
      });
  io_.restart();
  io_.run();
  other_work.reset();
  for (auto& thread : threads) {
    thread.join();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
  EXPECT_EQ(on_strand, 40);
  EXPECT_EQ(kopecks_of(2), 2000);
  // An execution context outlives the executors that name it: a store may still be handing its
  // last completion to the strand (it has queued it, and lets go of its copy of the strand after),
  // so `other` goes only once a later write has completed, which the store does in turn.
  run(io_, store_->update_balance(3, 0.0));
}

TEST_P(AccountStoreTest, SumsTenThousandCreditsOfOneKopeckExactly) {
  constexpr std::size_t kCredits = 10'000;
  // All the credits are started at once and nothing holds the writes back, so how they fall into
  // batches is up to the store.
  const auto credited = run_together<bool>(io_, kCredits, [&](std::size_t i) {
    return store_->credit_payment(payment(8, 0.01, "yoomoney", "k-" + std::to_string(i)));
  });
  EXPECT_EQ(std::count(credited.begin(), credited.end(), true), kCredits);
  const auto account = run(io_, [&] { return store_->get_account(8); });
  ASSERT_TRUE(account.has_value());
  // 10,000 credits of 1 kopeck are 10000 kopecks, exactly 100.0; adding 0.01 as doubles would
  // drift away from it.
  EXPECT_EQ(account->balance, 100.0);
  EXPECT_EQ(account->payments.size(), kCredits);
}

TEST_P(AccountStoreTest, ACreditsMessageCommitsWithItOrNotAtAll) {
  EXPECT_TRUE(credit(1, "op-1", "Balance +100"));
  EXPECT_FALSE(credit(1, "op-1", "Balance +100")) << "a duplicate queues nothing more";
  EXPECT_THROW(credit(2, "op-1", "Balance +100"), CreditConflict);
  EXPECT_TRUE(credit(3, "op-3", std::nullopt)) << "a credit without a message queues none";

  // A credit that fails after its payment row leaves neither the row nor the message.
  peer().fail_account_writes(AccountWrite::insert, std::nullopt);
  EXPECT_THROW(credit(4, "op-4", "Balance +100"), std::runtime_error);
  peer().stop_failing();

  const auto queued = claim();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].chat_id, 1);
  EXPECT_EQ(queued[0].text, "Balance +100");
  EXPECT_EQ(queued[0].attempts, 0);
  EXPECT_GT(queued[0].created_ms, 0);
}

awaitable<RefundOutcome> refund_outcome(AccountStore& store, RefundRecord refund) {
  co_return (co_await store.refund_payment(std::move(refund))).outcome;
}

// A refund takes back what its payment was credited with, once, with its message; the balance
// may go below zero, and the key must be one that was credited.
TEST_P(AccountStoreTest, RefundsACreditedPaymentOnceWithItsMessage) {
  RefundRecord refund{.provider = "yoomoney",
                      .provider_payment_id = "charge-1",
                      .reason = "support #3",
                      .message = "Refunded 100"};
  run(io_, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await store_->credit_payment(payment(1, 100.0, "yoomoney", "charge-1")));
    co_await store_->update_balance(1, -40.0);  // spent on a key meanwhile
  });
  struct Case {
    std::string name;
    RefundRecord record;
    RefundOutcome outcome;
    std::int64_t user;
    double amount;
    std::optional<double> balance;
  };
  auto other_provider = refund;
  other_provider.provider = "yookassa";
  const std::vector<Case> cases = {
      {"first", refund, RefundOutcome::refunded, 1, 100.0, -40.0},
      {"again", refund, RefundOutcome::duplicate, 1, 100.0, std::nullopt},
      {"the key is the provider and its id", other_provider, RefundOutcome::unknown, 0, 0.0,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(io_, [&] { return store_->refund_payment(c.record); });
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.user_id, c.user);
    EXPECT_EQ(result.amount, c.amount);
    EXPECT_EQ(result.balance, c.balance);
  }
  EXPECT_EQ(kopecks_of(1), -4000);
  EXPECT_EQ(peer_count("SELECT count(*) FROM refunds"), 1);
  const auto queued = claim();
  ASSERT_EQ(queued.size(), 1u) << "the credit queued no message; only the refund did";
  EXPECT_EQ(queued[0].text, "Refunded 100");
  EXPECT_EQ(queued[0].chat_id, 1);

  const auto found = run(io_, [&] { return store_->find_refund("yoomoney", "charge-1"); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->user_id, 1);
  EXPECT_EQ(found->amount, 100.0);
  EXPECT_EQ(found->reason, "support #3");
  EXPECT_THAT(found->created_at, ContainsRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T.*Z$"));
  EXPECT_EQ(run(io_, [&] { return store_->find_refund("yookassa", "charge-1"); }), std::nullopt);
}

TEST_P(AccountStoreTest, ConcurrentRefundsOfOneKeyDebitOnceAndAFailedOneLeavesNothing) {
  run(io_, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await store_->credit_payment(payment(6, 250.0, "yoomoney", "c-6")));
  });
  peer().fail_account_writes(AccountWrite::update, 6);
  EXPECT_THROW(run(io_,
                   [&] {
                     return store_->refund_payment({"yoomoney", "c-6", {}, "bye"});
                   }),
               std::runtime_error);
  EXPECT_EQ(peer_count("SELECT count(*) FROM refunds"), 0);
  EXPECT_EQ(kopecks_of(6), 25000);
  peer().stop_failing();

  const auto results = run_in_one_batch<RefundOutcome>(10, [&](std::size_t) {
    return refund_outcome(*store_, {"yoomoney", "c-6", {}, "bye"});
  });
  EXPECT_EQ(std::count(results.begin(), results.end(), RefundOutcome::refunded), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), RefundOutcome::duplicate), 9);
  EXPECT_EQ(kopecks_of(6), 0);
  EXPECT_EQ(claim().size(), 1u);
}

TEST_P(AccountStoreTest, ASenderHoldsWhatItClaimedUntilItsHoldEndsOrItMarksIt) {
  for (std::int64_t chat = 1; chat <= 4; ++chat) {
    credit(chat, "op-" + std::to_string(chat), "m" + std::to_string(chat));
  }
  EXPECT_THAT(chats(claim(2)), ElementsAre(1, 2)) << "oldest first";
  EXPECT_THAT(chats(claim()), ElementsAre(3, 4)) << "held ones are not claimed again";
  EXPECT_TRUE(claim().empty());

  // 1 sent, 2 failed for good, 3 tried once more; then every hold ends, and 4's is renewed.
  run(io_, store_->mark_sent({1}, 1100));
  run(io_, store_->mark_failed(2, "Forbidden: bot was blocked by the user", 1100));
  run(io_, store_->retry_message(3, "HTTP 502"));
  peer().exec("UPDATE outbox SET claimed_until = 0");
  EXPECT_THAT(extend({1, 2, 4}), ElementsAre(4)) << "only what is still pending is held";
  const auto again = claim();
  ASSERT_EQ(again.size(), 1u) << "3's hold ended, 4's goes on";
  EXPECT_EQ(again[0].chat_id, 3);
  EXPECT_EQ(again[0].attempts, 1);
  peer().exec("UPDATE outbox SET claimed_until = 0");
  EXPECT_THAT(chats(claim()), ElementsAre(3, 4));

  const auto s = run(io_, store_->outbox_stats());
  EXPECT_EQ(s.pending, 2);
  EXPECT_EQ(s.sent, 1);
  EXPECT_EQ(s.failed, 1);
  ASSERT_TRUE(s.oldest_pending_ms);
  const auto backlog = run(io_, store_->outbox_backlog());
  EXPECT_EQ(backlog.pending, 2);
  EXPECT_EQ(backlog.oldest_pending_ms, s.oldest_pending_ms) << "3's, the older of 3 and 4";
  EXPECT_EQ(run(io_, store_->prune_sent(1000)), 0);
  EXPECT_EQ(run(io_, store_->prune_sent(1101)), 1);
  EXPECT_EQ(run(io_, store_->outbox_stats()).sent, 0);
}

// An idle bot reads and claims an empty outbox all the time: only what wrote counts as a commit.
TEST_P(AccountStoreTest, TellsOfACommitOnlyWhenItWrote) {
  std::atomic<std::size_t> commits = 0;
  std::atomic<std::size_t> writes = 0;
  close();
  store_ = backend_->open(io_, GetParam().group_commit,
                          [&](std::size_t wrote, std::chrono::steady_clock::duration) {
                            ++commits;
                            writes += wrote;
                          });
  const auto told = [&] { return std::pair<std::size_t, std::size_t>(commits, writes); };
  using Told = std::pair<std::size_t, std::size_t>;

  run(io_, store_->get_balance(1));
  EXPECT_TRUE(claim().empty());
  run(io_, store_->mark_sent({404}, 1000));
  run(io_, store_->retry_message(404, "HTTP 502"));
  EXPECT_EQ(run(io_, store_->prune_sent(1000)), 0);
  EXPECT_EQ(told(), Told(0, 0)) << "nothing was written";

  EXPECT_TRUE(credit(1, "op-1", "Balance +100"));
  EXPECT_EQ(told(), Told(1, 1));
  EXPECT_FALSE(credit(1, "op-1", "Balance +100"));
  EXPECT_EQ(told(), Told(1, 1)) << "a duplicate writes nothing";
  const auto claimed = claim();
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(told(), Told(2, 2)) << "a claim that took a message";
  run(io_, store_->mark_sent({claimed[0].id}, 1100));
  EXPECT_EQ(told(), Told(3, 3));
}

}  // namespace
}  // namespace host::store
