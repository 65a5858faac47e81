#include "host/account_store/sqlite_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/account_store/sqlite_checkpointer.hpp"
#include "host/account_store/sqlite_database.hpp"
#include "host/account_store/sqlite_schema.hpp"
#include "host/account_store/test_backends.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host::store {
namespace {

namespace asio = boost::asio;
using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::payment;
using testing::Results;
using testing_support::run;
using testing_support::TempDatabase;

// What this store adds to the interface's behaviour (which account_store_test.cpp checks for every
// backend): the writes still queued when it closes are finished, not dropped, and the file keeps
// the settings it was made with. With group commit and with one transaction per write.
class SqliteStoreTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, SqliteStoreTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "GroupCommit" : "TransactionPerWrite";
                         });

TEST_P(SqliteStoreTest, FinishesWhatIsQueuedWhenItClosesAndKeepsItsFileSettings) {
  TempDatabase file;
  asio::io_context io;
  const SqliteOptions options{.group_commit = GetParam()};
  auto store = SqliteStore::open(file.path(), options);
  run(io, [&] { return store->credit_payment(payment(6, 100.0, "yookassa", "first")); });
  constexpr std::size_t kPending = 50;
  std::atomic<std::size_t> queued = 0;
  Results<bool> pending;
  pending.spawn(io, kPending, [&](std::size_t i) -> awaitable<bool> {
    ++queued;
    return store->credit_payment(payment(6, 1.0, "yookassa", "late-" + std::to_string(i)));
  });
  io.restart();
  while (queued < kPending) {
    io.run_one();
  }
  io.poll();
  store.reset();
  io.run();
  const auto late = pending.take();
  EXPECT_EQ(std::count(late.begin(), late.end(), true), kPending);

  sqlite::Database peer(file.path());
  EXPECT_EQ(peer.query_int64("PRAGMA user_version"), sqlite::schema_version());
  EXPECT_EQ(peer.query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(peer.query_int64("PRAGMA page_size"), SqliteOptions{}.page_size);
  EXPECT_EQ(peer.query_int64("SELECT balance FROM accounts WHERE tg_id = 6"), 15000);
  EXPECT_EQ(peer.query_int64("SELECT count(*) FROM payments"), 1 + kPending);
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
        "DROP TABLE outbox; DROP TABLE refunds; CREATE INDEX payments_by_tg_id ON payments "
        "(tg_id); "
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

// The whole file, to tell that a command left it as it was.
std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only a store opened to upgrade changes the schema, and tells each step; the others refuse an
// older file, saying what upgrades it, and leave it byte for byte as it was, a missing file too.
TEST(SqliteStore, OnlyAStoreOpenedToUpgradeChangesTheSchema) {
  for (const auto access : {StoreAccess::read, StoreAccess::write}) {
    SCOPED_TRACE(access == StoreAccess::read ? "read" : "write");
    TempDatabase file;
    std::filesystem::copy_file(TOPUP_TESTDATA_DIR "/accounts-v2.db", file.path());
    const auto before = bytes_of(file.path());
    EXPECT_THAT(
        [&] { SqliteStore::open(file.path(), {.release_claims = false, .access = access}); },
        ::testing::ThrowsMessage<std::runtime_error>(
            AllOf(HasSubstr(file.path()), HasSubstr("its schema version 2 is older than this "
                                                    "build's (5): upgrade it with `topup-bot "
                                                    "migrate`"))));
    EXPECT_TRUE(bytes_of(file.path()) == before) << "the file was changed";

    TempDatabase missing;
    EXPECT_THAT(
        [&] { SqliteStore::open(missing.path(), {.release_claims = false, .access = access}); },
        ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("there is no such file")));
    EXPECT_FALSE(std::filesystem::exists(missing.path()));
  }
  TempDatabase file;
  std::filesystem::copy_file(TOPUP_TESTDATA_DIR "/accounts-v2.db", file.path());
  std::vector<std::pair<int, int>> steps;
  SqliteStore::open(file.path(),
                    {.on_upgrade = [&](int from, int to) { steps.emplace_back(from, to); }});
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{2, 3}, {3, 4}, {4, 5}}));
  // Up to date, a store opened to read reads it.
  asio::io_context io;
  auto reader =
      SqliteStore::open(file.path(), {.release_claims = false, .access = StoreAccess::read});
  EXPECT_EQ(run(io, [&] { return reader->get_balance(42); }), 150.01);
  EXPECT_THROW(run(io, [&] { return reader->update_balance(42, 1.0); }), std::runtime_error);

  TempDatabase fresh;
  steps.clear();
  SqliteStore::open(fresh.path(),
                    {.on_upgrade = [&](int from, int to) { steps.emplace_back(from, to); }});
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{0, sqlite::schema_version()}}))
      << "a new file is made, in one line";
}

// The process that serves a file holds it: a second one, as a restore, is refused while it is
// open, and takes it once it is closed (the kernel lets the lock go with the process, too).
TEST(SqliteStore, AServingStoreKeepsOthersOffItsFile) {
  TempDatabase file;
  {
    auto serving = SqliteStore::open(file.path(), {.lock = true});
    EXPECT_THAT([&] { SqliteStore::open(file.path(), {.lock = true}); },
                ::testing::ThrowsMessage<std::runtime_error>(
                    HasSubstr("another process uses it: a running `topup-bot run` or `topup-bot "
                              "sandbox`")));
    // A command beside the bot takes no lock.
    SqliteStore::open(file.path(), {.release_claims = false, .access = StoreAccess::write});
  }
  SqliteStore::open(file.path(), {.lock = true});
}

// The sandbox marks its file and the bot refuses it; a command reads it all the same.
TEST(SqliteStore, TheBotRefusesTheSandboxsFile) {
  TempDatabase file;
  SqliteStore::open(file.path(), {.owner = StoreOwner::bot});
  SqliteStore::open(file.path(), {.owner = StoreOwner::sandbox});
  SqliteStore::open(file.path(), {.owner = StoreOwner::sandbox});
  EXPECT_THAT([&] { SqliteStore::open(file.path(), {.owner = StoreOwner::bot}); },
              ::testing::ThrowsMessage<std::runtime_error>(
                  AllOf(HasSubstr(file.path()), HasSubstr("it is the sandbox's store"))));
  SqliteStore::open(file.path(), {.release_claims = false, .access = StoreAccess::read});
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
