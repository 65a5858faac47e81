// Dialogues on PostgreSQL: what hosts sharing one database do at once (make the tables, remove
// the stale dialogues), and the expiry; what every storage does is in storage_test.cpp.
#include "host/dialogue_storage/pg_storage.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/logger/logger.hpp"
#include "tests/support/postgres_fixture.hpp"
#include "tests/support/run.hpp"

namespace host::dialogue {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using namespace std::string_literals;

using testing_support::together;

class PgDialogues : public testing_support::PostgresTest {
 protected:
  void run(const std::function<awaitable<void>(executor)>& body) {
    testing_support::run(body, std::chrono::seconds(60));
  }
  // SQL run beside the storage, as an operator or a test would.
  awaitable<postgres::Result> query(executor ex, std::string sql) {
    auto connection = co_await postgres::Connection::open(ex, server().uri(), log_);
    co_return co_await connection.query(postgres::sql(std::move(sql)));
  }

  Logger log_{LogLevel::warning};
};

TEST_F(PgDialogues, ADialogueUntouchedForTooLongIsForgotten) {
  run([&](executor ex) -> awaitable<void> {
    // By default a dialogue is kept for good, however old.
    auto kept = co_await PgStorage::open(ex, server().uri(), log_);
    co_await kept->set_state({3, 3}, "A:kept"s);
    co_await query(ex, "UPDATE topup_dialogues SET touched_at = touched_at - interval '10 years'");
    EXPECT_EQ(co_await kept->forget_stale(), 0);
    kept.reset();
    co_await query(ex, "DELETE FROM topup_dialogues");

    const PgStorageOptions week{.forget_after = std::chrono::hours(24 * 7)};
    auto storage = co_await PgStorage::open(ex, server().uri(), log_, week);
    co_await storage->set_state({1, 1}, "A:old"s);
    co_await storage->set_state({2, 2}, "A:new"s);
    co_await query(ex,
                   "UPDATE topup_dialogues SET touched_at = touched_at - interval '8 days' "
                   "WHERE chat_id = 1");
    EXPECT_EQ(co_await storage->forget_stale(), 1);
    EXPECT_EQ(co_await storage->get_state({1, 1}), std::nullopt);
    EXPECT_EQ(co_await storage->get_state({2, 2}), "A:new");

    // A write touches: moved back, then written, it stays.
    co_await query(ex, "UPDATE topup_dialogues SET touched_at = touched_at - interval '8 days'");
    const boost::json::object patch{{"amount", 100}};
    co_await storage->update_data({2, 2}, patch);
    EXPECT_EQ(co_await storage->forget_stale(), 0);

    // Also when a storage opens, with its setting's age.
    co_await query(ex, "UPDATE topup_dialogues SET touched_at = touched_at - interval '1 hour'");
    storage.reset();
    const PgStorageOptions sooner{.forget_after = std::chrono::minutes(30)};
    auto reopened = co_await PgStorage::open(ex, server().uri(), log_, sooner);
    EXPECT_EQ(co_await reopened->get_state({2, 2}), std::nullopt);
  });
}

// Hosts removing the stale dialogues at once, while a user writes to one of them: each stale
// dialogue goes once, none fails, the dialogues being touched stay.
TEST_F(PgDialogues, HostsForgettingAtOnceGetInNoOnesWay) {
  constexpr int kStale = 300;
  run([&](executor ex) -> awaitable<void> {
    std::vector<std::unique_ptr<PgStorage>> hosts;
    const PgStorageOptions week{.forget_after = std::chrono::hours(24 * 7)};
    for (int i = 0; i < 3; ++i) {
      hosts.push_back(co_await PgStorage::open(ex, server().uri(), log_, week));
    }
    co_await query(ex,
                   "INSERT INTO topup_dialogues (chat_id, user_id, state, touched_at) "
                   "SELECT n, n, 'A:old', now() - interval '8 days' FROM generate_series(1, " +
                       std::to_string(kStale) + ") AS n");
    co_await hosts[0]->set_state({-1, -1}, "A:fresh"s);
    std::int64_t removed = 0;
    std::vector<awaitable<void>> tasks;
    for (int round = 0; round < 3; ++round) {
      for (auto& host : hosts) {
        tasks.push_back([](PgStorage& storage, std::int64_t& removed) -> awaitable<void> {
          removed += co_await storage.forget_stale();
        }(*host, removed));
      }
    }
    // Removed before the write (which makes it anew) or touched by it first, never both.
    tasks.push_back(hosts[1]->set_state({5, 5}, "A:touched"s));
    co_await together(std::move(tasks));
    EXPECT_THAT(removed, ::testing::AnyOf(kStale - 1, kStale));
    const auto left = co_await query(ex, "SELECT count(*) FROM topup_dialogues");
    EXPECT_EQ(left.rows.at(0).at(0), "2");
    EXPECT_EQ(co_await hosts[2]->get_state({5, 5}), "A:touched");
    EXPECT_EQ(co_await hosts[2]->get_state({-1, -1}), "A:fresh");
  });
}

// Hosts starting at once make the tables one after another, under the advisory lock: without it
// they would collide in the catalog (a duplicate type name) or find half-made tables. While
// another session holds the lock, none of them goes on.
TEST_F(PgDialogues, HostsStartingAtOnceMakeTheTablesOnce) {
  constexpr int kHosts = 6;
  run([&](executor ex) -> awaitable<void> {
    auto holder = co_await postgres::Connection::open(ex, server().uri(), log_);
    co_await holder.query(postgres::sql("SELECT pg_advisory_lock($1)", PgStorage::kSchemaLock));
    std::vector<std::unique_ptr<PgStorage>> hosts(kHosts);
    int opened = 0;
    std::vector<awaitable<void>> tasks;
    for (auto& host : hosts) {
      tasks.push_back([](executor ex, std::string uri, Logger& log,
                         std::unique_ptr<PgStorage>& into, int& opened) -> awaitable<void> {
        into = co_await PgStorage::open(ex, std::move(uri), log);
        ++opened;
      }(ex, server().uri(), log_, host, opened));
    }
    tasks.push_back([](postgres::Connection& holder, int& opened) -> awaitable<void> {
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      co_await wait.async_wait(asio::use_awaitable);
      EXPECT_EQ(opened, 0) << "went on while another session held the lock";
      holder.close();
    }(holder, opened));
    co_await together(std::move(tasks));
    const auto versions =
        co_await query(ex, "SELECT count(*), max(version) FROM topup_dialogue_schema");
    EXPECT_EQ(versions.rows.at(0).at(0), "1");
    EXPECT_EQ(versions.rows.at(0).at(1), "1");
    co_await hosts.front()->set_state({1, 1}, "A:b"s);
    EXPECT_EQ(co_await hosts.back()->get_state({1, 1}), "A:b");
  });
}

TEST_F(PgDialogues, RefusesTablesOfANewerSchema) {
  run([&](executor ex) -> awaitable<void> {
    co_await PgStorage::open(ex, server().uri(), log_);
    co_await query(ex, "UPDATE topup_dialogue_schema SET version = 2");
    std::string refusal;
    try {
      co_await PgStorage::open(ex, server().uri(), log_);
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
    EXPECT_THAT(refusal,
                HasSubstr("dialogue storage: the dialogue tables' schema version 2 is newer than "
                          "this build knows (1)"));
  });
}

}  // namespace
}  // namespace host::dialogue
