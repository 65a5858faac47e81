// What only a store that several hosts share must do: two stores on one real PostgreSQL server,
// as two hosts would have, claiming, crediting and migrating at the same time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/account_store/pg_schema.hpp"
#include "host/account_store/test_backends.hpp"
#include "host/errors.hpp"
#include "host/postgres/test_support.hpp"
#include "host/text/time.hpp"
#include "tests/support/run.hpp"

namespace host::store {
namespace {

namespace asio = boost::asio;
using postgres::testing::together;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::run;
using Tasks = std::vector<std::function<awaitable<void>()>>;

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::PostgresServer::available()) {
      GTEST_SKIP() << "PostgreSQL 15 is not installed; scripts/setup.sh installs postgresql-15";
    }
    backend_.emplace(log_, options());
  }
  // Lets what the stores left on the loop (their connections) end.
  void TearDown() override {
    io_.restart();
    io_.run();
  }

  virtual testing_support::PostgresServerOptions options() const { return {}; }

  testing::PgBackend& backend() { return *backend_; }
  std::unique_ptr<PgStore> open(PgStoreOptions options = {}) {
    return backend_->open_pg(io_, options);
  }
  // Each message of `chats`, in this order, queued as a credit would queue it.
  void queue(const std::vector<std::int64_t>& chats) {
    for (const auto chat : chats) {
      backend_->exec("INSERT INTO outbox (chat_id, text, created_ms) VALUES (" +
                     std::to_string(chat) + ", 'm', 1)");
    }
  }
  static std::vector<std::int64_t> ids(const std::vector<OutboxMessage>& messages) {
    std::vector<std::int64_t> found;
    for (const auto& m : messages) {
      found.push_back(m.id);
    }
    return found;
  }
  std::vector<std::int64_t> claim(PgStore& store, std::size_t limit = 10) {
    return ids(run(io_, store.claim_messages(limit, std::chrono::minutes(1))));
  }
  // Every hold ends, as it does on the server's clock once its time has passed.
  void end_holds() { backend().exec("UPDATE outbox SET claimed_until = 0"); }

  Logger log_{LogLevel::warning};
  asio::io_context io_;
  std::optional<testing::PgBackend> backend_;
};

// Messages 1, 2 and 4 are chat 1's, 3 chat 2's, 5 and 6 chat 3's.
TEST_F(PgStoreTest, AChatsLaterMessageWaitsWhileAnEarlierOneIsElsewhere) {
  auto a = open();
  auto b = open();
  queue({1, 1, 2, 1});

  EXPECT_THAT(claim(*a, 1), ElementsAre(1));
  EXPECT_THAT(claim(*b), ElementsAre(3)) << "chat 1 waits for a's message 1";
  EXPECT_THAT(claim(*a, 1), ElementsAre(2)) << "a's own hold does not hold a back";
  run(io_, a->mark_sent({1}, 1100));
  EXPECT_TRUE(claim(*b).empty()) << "message 2 is still a's";
  run(io_, a->mark_sent({2}, 1200));
  EXPECT_THAT(claim(*b), ElementsAre(4));

  // Message 5 is being claimed by a transaction that has not ended: it is skipped, not waited
  // for, and message 6 waits with it.
  queue({3, 3});
  backend().exec("BEGIN; SELECT id FROM outbox WHERE id = 5 FOR UPDATE");
  EXPECT_TRUE(claim(*a).empty());
  backend().exec("COMMIT");
  EXPECT_THAT(claim(*a), ElementsAre(5, 6));
}

TEST_F(PgStoreTest, ADeadHoldersMessagesAreClaimedByAnotherOnceItsHoldEnds) {
  auto a = open();
  auto b = open();
  queue({1, 2, 1});
  EXPECT_THAT(claim(*a), ElementsAre(1, 2, 3));
  a.reset();  // its host dies holding them

  EXPECT_TRUE(claim(*b).empty());
  // A store opened afresh lets no claim go: another host may be sending them.
  a = open();
  EXPECT_TRUE(claim(*a).empty());
  end_holds();
  EXPECT_THAT(claim(*b), ElementsAre(1, 2, 3));

  // A holder whose hold ended and was taken over does not take it back by extending it, and
  // learns so.
  EXPECT_THAT(run(io_, a->extend_claims({1, 2, 3}, std::chrono::minutes(1))), ElementsAre());
  EXPECT_TRUE(claim(*a).empty());
  EXPECT_THAT(run(io_, b->extend_claims({1, 2, 3}, std::chrono::minutes(1))),
              ::testing::UnorderedElementsAre(1, 2, 3));
  end_holds();
  EXPECT_THAT(claim(*a), ElementsAre(1, 2, 3));
}

// Two hosts drain one outbox at once, each sending what it claimed one message after another:
// every message is claimed once, and a chat's messages go out in order although its messages are
// spread over both hosts.
TEST_F(PgStoreTest, TwoStoresClaimingTogetherNeverShareAMessageNorReorderAChat) {
  constexpr int kChats = 40;
  constexpr int kMessages = 600;
  auto a = open();
  auto b = open();
  backend().exec("INSERT INTO outbox (chat_id, text, created_ms) SELECT i % " +
                 std::to_string(kChats) + ", 'm' || i, 1 FROM generate_series(1, " +
                 std::to_string(kMessages) + ") i");

  std::map<std::int64_t, std::vector<std::int64_t>> sent;  // chat -> ids, in the order sent
  std::map<std::int64_t, int> claims;                      // id -> how often claimed
  std::map<std::int64_t, const PgStore*> sending;          // chat -> the host sending to it now
  std::map<const PgStore*, int> claimed_by;
  std::string overtaken;
  int total = 0;

  const auto drain = [&](PgStore& store, unsigned seed) -> awaitable<void> {
    std::mt19937 random(seed);
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (total < kMessages) {
      const auto batch = co_await store.claim_messages(16, std::chrono::minutes(1));
      for (const auto& message : batch) {
        ++claims[message.id];
        ++claimed_by[&store];
        if (const auto other = sending.find(message.chat_id);
            other != sending.end() && other->second != &store) {
          overtaken = "message " + std::to_string(message.id) + " of chat " +
                      std::to_string(message.chat_id) + " claimed while the other host sends";
        }
      }
      for (const auto& message : batch) {
        sending[message.chat_id] = &store;
      }
      for (const auto& message : batch) {
        pause.expires_after(std::chrono::microseconds(random() % 2000));
        co_await pause.async_wait(asio::use_awaitable);
        sent[message.chat_id].push_back(message.id);
      }
      // Done with the batch: its chats are the other host's to take once the marks commit.
      for (const auto& message : batch) {
        sending.erase(message.chat_id);
      }
      total += static_cast<int>(batch.size());
      if (!batch.empty()) {
        co_await store.mark_sent(ids(batch), unix_ms());
      } else {
        pause.expires_after(std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
      }
    }
  };
  run(io_, together(Tasks{[&] { return drain(*a, 1); }, [&] { return drain(*b, 2); }}));

  EXPECT_EQ(overtaken, "");
  EXPECT_EQ(claims.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [id, times] : claims) {
    EXPECT_EQ(times, 1) << "message " << id;
  }
  for (const auto& [chat, order] : sent) {
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "chat " << chat;
  }
  EXPECT_GT(claimed_by[a.get()], 0);
  EXPECT_GT(claimed_by[b.get()], 0);
}

TEST_F(PgStoreTest, StoresOpenedAtOnceApplyEachMigrationOnce) {
  constexpr int kStores = 4;
  std::vector<std::unique_ptr<PgStore>> stores(kStores);
  Tasks opening;
  for (auto& store : stores) {
    opening.push_back([this, &store]() -> awaitable<void> {
      store = co_await PgStore::open(backend().server().uri(), log_);
    });
  }
  run(io_, together(std::move(opening)));
  EXPECT_EQ(backend().integer("SELECT count(*) FROM account_store_version"), 1);
  EXPECT_EQ(backend().integer("SELECT version FROM account_store_version"), pg::schema_version());
  EXPECT_TRUE(run(
      io_, stores[0]->credit_payment(
               {.user_id = 1, .amount = 5, .provider = "yoomoney", .provider_payment_id = "op"})));
  EXPECT_EQ(run(io_, stores[kStores - 1]->get_balance(1)), 5.0);
}

TEST_F(PgStoreTest, RefusesASchemaNewerThanThisBuildAndLeavesItAsItIs) {
  open().reset();
  backend().exec("UPDATE account_store_version SET version = 1000");
  try {
    open();
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("newer"));
    EXPECT_THAT(error.what(), HasSubstr("1000"));
  }
  EXPECT_EQ(backend().integer("SELECT version FROM account_store_version"), 1000);
}

TEST_F(PgStoreTest, SaysWhyItCannotOpenWithoutShowingThePassword) {
  Logger log;
  log.capture();
  std::string error;
  const auto uri = "postgresql://postgres:not-the-password@127.0.0.1:" +
                   std::to_string(backend().server().port()) + "/postgres";
  try {
    run(io_, PgStore::open(uri, log));
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_THAT(error, HasSubstr("account store: cannot open the PostgreSQL database"));
  EXPECT_THAT(error, HasSubstr("password authentication failed"));
  EXPECT_THAT(error, ::testing::Not(HasSubstr("not-the-password")));
  for (const auto& line : log.captured()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("not-the-password")));
  }
}

// Each of 20 payments of one user is reported ten times to each of two hosts at once, with and
// without group commit: each is credited once, its message queued once, and the balance is their
// sum. The hosts take the payments in opposite orders, so that two groups can each wait for a key
// the other has inserted, a deadlock the server breaks by failing one of them, which the store
// runs again.
TEST_F(PgStoreTest, ConcurrentCreditsOfOneKeyFromTwoStoresCreditOnce) {
  constexpr int kKeys = 20;
  constexpr int kCopies = 10;
  for (const bool group_commit : {true, false}) {
    SCOPED_TRACE(group_commit ? "group commit" : "a transaction each");
    const std::string prefix = group_commit ? "g-" : "t-";
    const std::int64_t user = group_commit ? 1 : 2;
    // The two stores insert the keys in opposite orders, so their transactions deadlock, and
    // each deadlock costs the server's deadlock_timeout before a retry: on a loaded machine more
    // than an operation's usual limit, which is not what this test is about.
    const PgStoreOptions options{.group_commit = group_commit,
                                 .limits = {.call_timeout = std::chrono::minutes(1)}};
    auto a = open(options);
    auto b = open(options);
    int credited = 0;
    Tasks credits;
    for (int copy = 0; copy < kCopies; ++copy) {
      for (int key = 0; key < kKeys; ++key) {
        for (auto* store : {a.get(), b.get()}) {
          const int reported = store == a.get() ? key : kKeys - 1 - key;
          PaymentRecord record{.user_id = user,
                               .amount = 1.5,
                               .provider = "yoomoney",
                               .provider_payment_id = prefix + std::to_string(reported),
                               .success_message = "+1.5"};
          credits.push_back([store, record, &credited]() -> awaitable<void> {
            const bool done = co_await store->credit_payment(record);
            credited += done ? 1 : 0;
          });
        }
      }
    }
    run(io_, together(std::move(credits)));
    EXPECT_EQ(credited, kKeys);
    EXPECT_EQ(
        backend().integer("SELECT count(*) FROM payments WHERE tg_id = " + std::to_string(user)),
        kKeys);
    EXPECT_EQ(
        backend().integer("SELECT balance FROM accounts WHERE tg_id = " + std::to_string(user)),
        150 * kKeys);
    EXPECT_EQ(
        backend().integer("SELECT count(*) FROM outbox WHERE chat_id = " + std::to_string(user)),
        kKeys);
  }
}

// A server that stops answering (its processes stopped) during credits: each operation fails
// with Unavailable within its deadline, nothing hangs; once the server runs again the store
// serves without being opened anew, and a credit the provider sends again is made once in all.
TEST_F(PgStoreTest, AFrozenServerCostsEachOperationItsDeadlineAndNothingIsCreditedTwice) {
  using Clock = std::chrono::steady_clock;
  auto store = open({.limits = {.call_timeout = std::chrono::milliseconds(300),
                                .connect_timeout = std::chrono::milliseconds(300),
                                .reconnect = {.first_delay = std::chrono::milliseconds(50),
                                              .max_delay = std::chrono::milliseconds(200)}}});
  const auto credit = [&](std::string id) {
    return
        [&store, id]() { return store->credit_payment(testing::payment(9, 10, "yoomoney", id)); };
  };
  ASSERT_TRUE(run(io_, credit("f-1")()));
  backend().server().freeze();
  const auto began = Clock::now();
  std::vector<std::string> failures;
  Tasks attempts;
  for (int i = 0; i < 3; ++i) {
    attempts.push_back([&]() -> awaitable<void> {
      try {
        co_await credit("f-2")();
        failures.push_back("credited by a frozen server");
      } catch (const Unavailable& e) {
        failures.push_back(e.what());
      }
    });
  }
  attempts.push_back([&]() -> awaitable<void> {
    try {
      co_await store->get_balance(9);
      failures.push_back("read from a frozen server");
    } catch (const Unavailable&) {
    }
  });
  run(io_, together(std::move(attempts)));
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5)) << "each deadline is 300 ms";
  ASSERT_EQ(failures.size(), 3u);
  for (const auto& failure : failures) {
    EXPECT_THAT(failure, HasSubstr("account store: credit_payment failed: PostgreSQL at"));
  }
  backend().server().thaw();

  // The provider sends it again until it is answered 200. Whether this credits it or finds it
  // credited depends on whether the server, once it ran again, read what had reached it.
  for (int attempt = 0;; ++attempt) {
    try {
      run(io_, credit("f-2")());
      break;
    } catch (const Unavailable&) {
      if (attempt == 100) {
        throw;
      }
    }
    run(io_, [&]() -> awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
    });
  }
  EXPECT_FALSE(run(io_, credit("f-2")()));
  EXPECT_EQ(backend().integer("SELECT count(*) FROM payments WHERE tg_id = 9"), 2);
  EXPECT_EQ(backend().integer("SELECT balance FROM accounts WHERE tg_id = 9"), 2000);
}

}  // namespace
}  // namespace host::store
