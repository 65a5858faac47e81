// Dialogues in an SQLite file forgotten when stale; what every storage does is in storage_test.cpp.
#include "host/dialogue_storage/sqlite_storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "host/account_store/sqlite_database.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host::dialogue {
namespace {

using testing_support::run;

class SqliteDialogues : public testing::Test {
 protected:
  SqliteDialogues() : path_(file_.path()) { open(); }
  void open(SqliteStorageOptions options = {}) {
    storage_.reset();
    storage_ = std::make_unique<SqliteStorage>(path_, options);
  }

  boost::asio::io_context io_;
  testing_support::TempDatabase file_;
  const std::string path_;
  std::unique_ptr<SqliteStorage> storage_;
};

TEST_F(SqliteDialogues, ADialogueIsKeptForGoodUnlessAnAgeIsSet) {
  run(io_, storage_->set_state({1, 1}, "A:old"));
  store::sqlite::Database(path_).exec(
      "UPDATE dialogues SET touched_ms = touched_ms - 3650 * 86400000");
  EXPECT_EQ(run(io_, storage_->forget_stale()), 0);
  open();
  EXPECT_EQ(run(io_, storage_->get_state({1, 1})), "A:old");
}

TEST_F(SqliteDialogues, ADialogueUntouchedForTooLongIsForgotten) {
  open({.forget_after = std::chrono::hours(24 * 7)});
  run(io_, storage_->set_state({1, 1}, "A:old"));
  run(io_, storage_->set_state({2, 2}, "A:new"));
  store::sqlite::Database(path_).exec(
      "UPDATE dialogues SET touched_ms = touched_ms - 8 * 86400000 WHERE chat_id = 1");
  EXPECT_EQ(run(io_, storage_->forget_stale()), 1);
  EXPECT_EQ(run(io_, storage_->get_state({1, 1})), std::nullopt);
  EXPECT_EQ(run(io_, storage_->get_state({2, 2})), "A:new");
  // Also when the file opens, with the setting's age.
  store::sqlite::Database(path_).exec("UPDATE dialogues SET touched_ms = touched_ms - 3600000");
  open({.forget_after = std::chrono::minutes(30)});
  EXPECT_EQ(run(io_, storage_->get_state({2, 2})), std::nullopt);
}

}  // namespace
}  // namespace host::dialogue
