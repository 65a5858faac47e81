// What the SQLite store's outbox does beyond the interface's behaviour (account_store_test.cpp
// checks that for every backend), on a real file: one process uses the file, so what it held
// when it stopped is due again as soon as the file reopens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host/account_store/sqlite_store.hpp"
#include "host/account_store/test_backends.hpp"
#include "host/text/time.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host::store {
namespace {

using testing::chats;
using ::testing::ElementsAre;
using testing_support::run;

class OutboxStore : public ::testing::Test {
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
  std::vector<OutboxMessage> claim() {
    return run(io_, store_->claim_messages(10, std::chrono::minutes(1)));
  }

  boost::asio::io_context io_;
  testing_support::TempDatabase file_;
  const std::string path_;
  std::unique_ptr<SqliteStore> store_;
};

TEST_F(OutboxStore, WhatAStoppedProcessHeldIsDueAgainWhenTheFileReopens) {
  credit(1, "op-1", "m1");
  credit(2, "op-2", "m2");
  const auto now = unix_ms();
  EXPECT_EQ(claim().size(), 2u);
  run(io_, store_->mark_sent({1}, now));
  store_.reset();  // the process stops with message 2 in flight

  store_ = SqliteStore::open(path_);
  EXPECT_THAT(chats(claim()), ElementsAre(2));
}

// `account`, `credit` and `reconcile` open the file while the bot sends: what its sender holds
// stays its own, or the sender would claim a message it is sending and send it twice.
TEST_F(OutboxStore, AStoreOpenedBesideARunningSenderLeavesItsClaimsHeld) {
  credit(1, "op-1", "m1");
  EXPECT_EQ(claim().size(), 1u);

  const auto beside = SqliteStore::open(path_, {.release_claims = false});
  credit(2, "op-2", "m2");
  EXPECT_THAT(chats(claim()), ElementsAre(2));

  store_->release_claims();  // as the next sender does before it starts
  EXPECT_THAT(chats(claim()), ElementsAre(1, 2));
}

}  // namespace
}  // namespace host::store
