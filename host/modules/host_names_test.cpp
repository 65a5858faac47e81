// The `database` names the modules import, over a real SQLite store on a temporary file.
#include "host/modules/host_names.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "host/account_store/sqlite_store.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host {
namespace {
using testing::ElementsAre;
using testing_support::run;

// Once the store has decided a credit, what the host does afterwards cannot fail the module's call:
// an observer that throws (a log line or a counter that failed) leaves the answer as it was.
TEST(DatabaseNames, ACreditTheStoreDecidedIsAnsweredAsDecidedWhateverTheObserverThrows) {
  // The loop outlives the store, whose writer thread may still be handing it a completion.
  boost::asio::io_context io;
  testing_support::TempDatabase file;
  const auto store = store::SqliteStore::open(file.path());
  std::vector<store::CreditOutcome> told;
  HostNamespace ns;
  add_database_module(ns, *store, {},
                      [&told](const store::PaymentRecord&, store::CreditOutcome outcome) {
                        told.push_back(outcome);
                        throw std::invalid_argument("a counter only goes up, and it was given -10");
                      });
  const auto& credit = ns.import("database").object<names::CreditPayment>("credit_payment");
  const store::PaymentRecord payment{
      .user_id = 42, .amount = -10, .provider = "wallet", .provider_payment_id = "op-1"};

  EXPECT_TRUE(run(io, credit(payment)));
  EXPECT_FALSE(run(io, credit(payment)));
  auto other = payment;
  other.user_id = 43;
  EXPECT_THROW(run(io, credit(other)), store::CreditConflict);
  EXPECT_THAT(told, ElementsAre(store::CreditOutcome::credited, store::CreditOutcome::duplicate,
                                store::CreditOutcome::conflict));
  EXPECT_EQ(run(io, store->get_account(42))->balance, -10.0);
}

}  // namespace
}  // namespace host
