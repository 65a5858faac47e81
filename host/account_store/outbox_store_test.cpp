// The outbox in the SQLite account store: messages stored with their credits, claimed, held and
// marked by a sender, on a real file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/account_store/sqlite_database.hpp"
#include "host/account_store/sqlite_store.hpp"
#include "host/text/time.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host::store {
namespace {

using testing::ElementsAre;
using testing_support::run;

class OutboxStore : public testing::Test {
 protected:
  OutboxStore() : path_(file_.path()) { store_ = SqliteStore::open(path_); }

  bool credit(std::int64_t user, std::string id, std::optional<std::string> message) {
    PaymentRecord record{.user_id = user,
                         .amount = 100.0,
                         .provider = "yoomoney",
                         .provider_payment_id = std::move(id),
                         .success_message = std::move(message)};
    return run(io_, store_->credit_payment(std::move(record)));
  }
  std::vector<OutboxMessage> claim(std::int64_t now, std::int64_t until, std::size_t limit = 10) {
    return run(io_, store_->claim_messages(limit, now, until));
  }
  static std::vector<std::int64_t> chats(const std::vector<OutboxMessage>& messages) {
    std::vector<std::int64_t> found;
    for (const auto& m : messages) {
      found.push_back(m.chat_id);
    }
    return found;
  }
  OutboxStats stats() { return run(io_, store_->outbox_stats()); }

  boost::asio::io_context io_;
  testing_support::TempDatabase file_;
  const std::string path_;
  std::unique_ptr<SqliteStore> store_;
};

TEST_F(OutboxStore, ACreditsMessageCommitsWithItOrNotAtAll) {
  EXPECT_TRUE(credit(1, "op-1", "Balance +100"));
  EXPECT_FALSE(credit(1, "op-1", "Balance +100")) << "a duplicate queues nothing more";
  EXPECT_THROW(credit(2, "op-1", "Balance +100"), CreditConflict);
  EXPECT_TRUE(credit(3, "op-3", std::nullopt)) << "a credit without a message queues none";

  // A credit that fails after its payment row leaves neither the row nor the message.
  sqlite::Database(path_).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON accounts BEGIN SELECT RAISE(ABORT, 'full'); END;");
  EXPECT_THROW(credit(4, "op-4", "Balance +100"), std::runtime_error);
  sqlite::Database(path_).exec("DROP TRIGGER refuse;");

  const auto queued = claim(1000, 2000);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].chat_id, 1);
  EXPECT_EQ(queued[0].text, "Balance +100");
  EXPECT_EQ(queued[0].attempts, 0);
  EXPECT_GT(queued[0].created_ms, 0);
}

TEST_F(OutboxStore, ASenderHoldsWhatItClaimedUntilItsHoldEndsOrItMarksIt) {
  for (std::int64_t chat = 1; chat <= 4; ++chat) {
    credit(chat, "op-" + std::to_string(chat), "m" + std::to_string(chat));
  }
  EXPECT_THAT(chats(claim(1000, 5000, 2)), ElementsAre(1, 2)) << "oldest first";
  EXPECT_THAT(chats(claim(1000, 5000)), ElementsAre(3, 4)) << "held ones are not claimed again";
  EXPECT_TRUE(claim(4999, 9000).empty());

  // 1 sent, 2 failed for good, 3 tried once more, 4 held longer.
  run(io_, store_->mark_sent({1}, 1100));
  run(io_, store_->mark_failed(2, "Forbidden: bot was blocked by the user", 1100));
  run(io_, store_->retry_message(3, "HTTP 502"));
  run(io_, store_->extend_claims({4}, 8000));
  const auto again = claim(5000, 9000);
  ASSERT_EQ(again.size(), 1u) << "3's hold ended at 5000, 4's goes on";
  EXPECT_EQ(again[0].chat_id, 3);
  EXPECT_EQ(again[0].attempts, 1);
  EXPECT_THAT(chats(claim(9000, 9500)), ElementsAre(3, 4));

  const auto s = stats();
  EXPECT_EQ(s.pending, 2);
  EXPECT_EQ(s.sent, 1);
  EXPECT_EQ(s.failed, 1);
  ASSERT_TRUE(s.oldest_pending_ms);
  EXPECT_EQ(run(io_, store_->prune_sent(1000)), 0);
  EXPECT_EQ(run(io_, store_->prune_sent(1101)), 1);
  EXPECT_EQ(stats().sent, 0);
}

TEST_F(OutboxStore, WhatAStoppedProcessHeldIsDueAgainWhenTheFileReopens) {
  credit(1, "op-1", "m1");
  credit(2, "op-2", "m2");
  const auto now = unix_ms();
  EXPECT_EQ(claim(now, now + 60'000).size(), 2u);
  run(io_, store_->mark_sent({1}, now));
  store_.reset();  // the process stops with message 2 in flight

  store_ = SqliteStore::open(path_);
  EXPECT_THAT(chats(claim(now, now + 60'000)), ElementsAre(2));
}

// `account`, `credit` and `reconcile` open the file while the bot sends: what its sender holds
// stays its own, or the sender would claim a message it is sending and send it twice.
TEST_F(OutboxStore, AStoreOpenedBesideARunningSenderLeavesItsClaimsHeld) {
  credit(1, "op-1", "m1");
  const auto now = unix_ms();
  EXPECT_EQ(claim(now, now + 60'000).size(), 1u);

  const auto beside = SqliteStore::open(path_, {.release_claims = false});
  credit(2, "op-2", "m2");
  EXPECT_THAT(chats(claim(now, now + 60'000)), ElementsAre(2));

  store_->release_claims();  // as the next sender does before it starts
  EXPECT_THAT(chats(claim(now, now + 60'000)), ElementsAre(1, 2));
}

}  // namespace
}  // namespace host::store
