// A backup of the account store taken while it is open and its log holds recent credits.
#include "host/account_store/sqlite_backup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "host/account_store/sqlite_store.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host::store {
namespace {

using testing_support::run;

TEST(SqliteBackup, CopiesEveryCommittedCreditWhileTheStoreIsOpen) {
  const testing_support::TempDatabase source;
  const testing_support::TempDir copies;
  const auto& path = source.path();
  const auto copy = (copies.path() / "copy.db").string();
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
}

}  // namespace
}  // namespace host::store
