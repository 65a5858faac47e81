// A backup of the account store taken while it is open and its log holds recent credits.
#include "host/account_store/sqlite_backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include <boost/asio/io_context.hpp>

#include "host/account_store/sqlite_store.hpp"
#include "tests/support/run.hpp"

namespace host::store {
namespace {

using testing_support::run;

std::string temp_path(const std::string& name) {
  std::random_device random;
  return (std::filesystem::temp_directory_path() /
          (name + std::to_string(random()) + std::to_string(random()) + ".db"))
      .string();
}

void remove_database(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ignored;
    std::filesystem::remove(path + suffix, ignored);
  }
}

TEST(SqliteBackup, CopiesEveryCommittedCreditWhileTheStoreIsOpen) {
  const auto path = temp_path("backup_source_");
  const auto copy = temp_path("backup_copy_");
  boost::asio::io_context io;
  {
    auto store = SqliteStore::open(path);
    for (int i = 0; i < 50; ++i) {
      PaymentRecord credit{.user_id = 42,
                           .amount = 1.5,
                           .provider = "yoomoney",
                           .provider_payment_id = "op-" + std::to_string(i),
                           .success_message = "+1.5"};
      run(io, store->credit_payment(std::move(credit)));
    }
    // The credits are in the write-ahead log, not yet in the file a plain copy would take.
    backup_sqlite(path, copy);
    EXPECT_THAT([&] { backup_sqlite(path, copy); },
                testing::ThrowsMessage<std::runtime_error>(testing::HasSubstr("exists already")));
  }
  auto restored = SqliteStore::open(copy);
  const auto account = run(io, restored->get_account(42));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->balance, 75.0);
  EXPECT_EQ(account->payments.size(), 50u);
  EXPECT_EQ(run(io, restored->outbox_stats()).pending, 50);
  restored.reset();
  remove_database(path);
  remove_database(copy);
}

}  // namespace
}  // namespace host::store
