// A backup of the account store taken while it is open and its log holds recent credits, and a
// restore that puts such a copy back in place of a file a killed bot left with its log.
#include "host/account_store/sqlite_backup.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "host/account_store/file_lock.hpp"
#include "host/account_store/sqlite_database.hpp"
#include "host/account_store/sqlite_store.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host::store {
namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::HasSubstr;
using testing_support::run;

PaymentRecord credit(std::int64_t user, std::string id) {
  return {.user_id = user, .amount = 1.5, .provider = "yoomoney", .provider_payment_id = id};
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SqliteBackup, CopiesEveryCommittedCreditWhileTheStoreIsOpen) {
  const testing_support::TempDatabase source;
  const testing_support::TempDir copies;
  const auto& path = source.path();
  const auto copy = (copies.path() / "copy.db").string();
  boost::asio::io_context io;
  {
    auto store = SqliteStore::open(path);
    for (int i = 0; i < 50; ++i) {
      auto paid = credit(42, "op-" + std::to_string(i));
      paid.success_message = "+1.5";
      run(io, store->credit_payment(std::move(paid)));
    }
    // The credits are in the write-ahead log, not yet in the file a plain copy would take.
    backup_sqlite(path, copy);
    EXPECT_THAT([&] { backup_sqlite(path, copy); },
                testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr("exists already")));
  }
  struct stat copied {};
  ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mode & 0777, 0600u) << "every balance and payment: for its owner only";
  auto restored = SqliteStore::open(copy);
  const auto account = run(io, restored->get_account(42));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->balance, 75.0);
  EXPECT_EQ(account->payments.size(), 50u);
  EXPECT_EQ(run(io, restored->outbox_stats()).pending, 50);
}

// A store as a bot killed with kill -9 leaves it: its file, with the credit made after the
// backup only in the write-ahead log beside it.
struct KilledStore {
  KilledStore() {
    boost::asio::io_context io;
    auto store = SqliteStore::open(database);
    run(io, store->credit_payment(credit(42, "before")));
    backup_sqlite(database, copy);
    run(io, store->credit_payment(credit(43, "after")));
    // The bot's files, as they are at the kill: copied while the store is open.
    fs::copy_file(database, killed.path() / "accounts.db");
    fs::copy_file(database + "-wal", killed.path() / "accounts.db-wal");
    fs::copy_file(database + "-shm", killed.path() / "accounts.db-shm");
  }

  testing_support::TempDir folder;
  std::string database = (folder.path() / "live.db").string();
  std::string copy = (folder.path() / "copy.db").string();
  testing_support::TempDir killed;
  std::string store = (killed.path() / "accounts.db").string();
};

TEST(SqliteRestore, PutsTheCopyInPlaceAndKeepsWhatItReplacedWithItsLog) {
  const KilledStore files;
  const auto restored = restore_sqlite(files.store, files.copy);
  EXPECT_EQ(restored.accounts, 1);
  EXPECT_EQ(restored.payments, 1);
  ASSERT_EQ(restored.kept.size(), 3u);
  EXPECT_THAT(restored.kept[0], testing::StartsWith(files.store + ".replaced-"));
  EXPECT_EQ(restored.kept[1], restored.kept[0] + "-wal");
  EXPECT_EQ(restored.kept[2], restored.kept[0] + "-shm");
  EXPECT_EQ(names_in(files.killed.path()).size(), 4u) << "the store and the three kept";
  EXPECT_TRUE(fs::exists(files.copy)) << "the backup itself stays";

  boost::asio::io_context io;
  {
    auto store = SqliteStore::open(files.store);
    EXPECT_EQ(run(io, store->get_balance(42)), 1.5);
    EXPECT_EQ(run(io, store->get_balance(43)), std::nullopt) << "the old log was not replayed";
  }
  // What it replaced opens with its log: the credit made after the backup is there.
  auto kept =
      SqliteStore::open(restored.kept[0], {.release_claims = false, .access = StoreAccess::read});
  EXPECT_EQ(run(io, kept->get_balance(43)), 1.5);
}

TEST(SqliteRestore, RefusesWhatItCannotPutInPlaceAndChangesNothing) {
  struct Case {
    std::string name;
    // Makes the backup to restore, given the killed store's files (and a lock to hold on them, as
    // a running bot holds one); returns it.
    std::function<std::string(const KilledStore&, std::optional<FileLock>&)> backup;
    std::string says;
  };
  const auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  const std::vector<Case> cases = {
      {"no such backup",
       [](const KilledStore& f, std::optional<FileLock>&) { return f.copy + ".missing"; },
       "there is no such file"},
      {"the store's own file",
       [](const KilledStore& f, std::optional<FileLock>&) { return f.store; },
       "the backup is the store's file itself"},
      {"not a database",
       [&](const KilledStore& f, std::optional<FileLock>&) {
         return write(f.copy + ".txt", std::string(4096, 'x'));
       },
       "not a database"},
      {"cut short",
       [&](const KilledStore& f, std::optional<FileLock>&) {
         const auto whole = bytes_of(f.copy);
         return write(f.copy + ".cut", whole.substr(0, whole.size() / 2));
       },
       "malformed"},
      {"an empty database",
       [](const KilledStore& f, std::optional<FileLock>&) {
         sqlite::Database(f.copy + ".empty").exec("CREATE TABLE other (x)");
         return f.copy + ".empty";
       },
       "it holds no account store (schema version 0)"},
      {"newer than this build",
       [](const KilledStore& f, std::optional<FileLock>&) {
         sqlite::Database(f.copy).exec("PRAGMA user_version = 99");
         return f.copy;
       },
       "its schema version 99 is newer than the newest this build knows"},
      {"the sandbox's",
       [](const KilledStore& f, std::optional<FileLock>&) {
         SqliteStore::open(f.copy, {.owner = StoreOwner::sandbox});
         return f.copy;
       },
       "it is the sandbox's store"},
      {"the store in use",
       [](const KilledStore& f, std::optional<FileLock>& held) {
         held.emplace(f.store);
         return f.copy;
       },
       "another process uses it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KilledStore files;
    std::optional<FileLock> held;
    const auto backup = c.backup(files, held);
    const auto names = names_in(files.killed.path());
    const auto store = bytes_of(files.store);
    const auto log = bytes_of(files.store + "-wal");
    EXPECT_THAT([&] { restore_sqlite(files.store, backup); },
                testing::ThrowsMessage<std::runtime_error>(
                    AllOf(HasSubstr("cannot restore '" + files.store + "'"), HasSubstr(c.says))));
    EXPECT_EQ(names_in(files.killed.path()), names) << "nothing moved, nothing left behind";
    EXPECT_TRUE(bytes_of(files.store) == store) << "the store's file was changed";
    EXPECT_TRUE(bytes_of(files.store + "-wal") == log) << "its log was changed";
  }
}

}  // namespace
}  // namespace host::store
