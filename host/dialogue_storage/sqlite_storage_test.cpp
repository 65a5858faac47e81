// Dialogues in an SQLite file: kept across a reopen, merged without losing keys, forgotten when
// stale.
#include "host/dialogue_storage/sqlite_storage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "host/account_store/sqlite_database.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host::dialogue {
namespace {

using testing_support::run;
namespace json = boost::json;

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

TEST_F(SqliteDialogues, StateAndDataSurviveAReopen) {
  const StorageKey ann{42, 42};
  const StorageKey group{-100, 7};
  run(io_, storage_->set_state(ann, "ReplenishBalanceState:entering_custom_amount_yoomoney"));
  run(io_, storage_->update_data(ann, {{"amount", 300}, {"note", "x"}}));
  run(io_, storage_->set_state(group, "G:s"));
  run(io_, storage_->set_state(group, std::nullopt));
  open();
  EXPECT_EQ(run(io_, storage_->get_state(ann)),
            "ReplenishBalanceState:entering_custom_amount_yoomoney");
  EXPECT_EQ(run(io_, storage_->get_data(ann)), (json::object{{"amount", 300}, {"note", "x"}}));
  EXPECT_EQ(run(io_, storage_->get_state(group)), std::nullopt);
  EXPECT_EQ(run(io_, storage_->get_state({42, 43})), std::nullopt) << "each user of a chat apart";
  EXPECT_TRUE(run(io_, storage_->get_data({1, 1})).empty());
}

TEST_F(SqliteDialogues, UpdatesOfOneDialogueAtOnceKeepEveryKey) {
  const StorageKey key{42, 42};
  run(io_, [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<awaitable<json::object>> pending;
    std::vector<decltype(boost::asio::co_spawn(ex, storage_->update_data(key, {}),
                                               boost::asio::use_awaitable))>
        updates;
    for (int i = 0; i < 20; ++i) {
      updates.push_back(
          boost::asio::co_spawn(ex, storage_->update_data(key, {{"k" + std::to_string(i), i}}),
                                boost::asio::use_awaitable));
    }
    for (auto& update : updates) {
      co_await std::move(update);
    }
  }());
  EXPECT_EQ(run(io_, storage_->get_data(key)).size(), 20u);
}

TEST_F(SqliteDialogues, ADialogueUntouchedForTooLongIsForgotten) {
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
