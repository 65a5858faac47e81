// Hosts taking turns in a chat and the lead in polling, on real PostgreSQL and Redis servers: one
// table of cases, both backends. Each "host" is a coordination of its own on the one server.
#include "host/coordination/coordination.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/logger/logger.hpp"
#include "tests/support/postgres_server.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/run.hpp"

namespace host::coordination {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ElementsAre;

awaitable<void> sleep_for(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

class CoordinationTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgresql") {
      if (!testing_support::PostgresServer::available()) {
        GTEST_SKIP() << "PostgreSQL 15 is not installed; scripts/setup.sh installs postgresql-15";
      }
      postgres_ = std::make_unique<testing_support::PostgresServer>();
      setting_ = postgres_->uri();
    } else {
      redis_ = std::make_unique<testing_support::RedisServer>();
      setting_ = redis_->url();
    }
  }

  // A host of its own on the shared server, with short leases so that a dead host's hold ends
  // within the test.
  awaitable<Coordination> open_host() {
    return open_coordination(io_.get_executor(), setting_, log_,
                             {.order_window = 30ms, .turn_lease = 400ms, .lead_lease = 600ms});
  }
  Coordination host() { return testing_support::run(io_, open_host()); }

  Logger log_{LogLevel::warning};
  asio::io_context io_;
  std::unique_ptr<testing_support::PostgresServer> postgres_;
  std::unique_ptr<testing_support::RedisServer> redis_;
  std::string setting_;
};

INSTANTIATE_TEST_SUITE_P(Backends, CoordinationTest, ::testing::Values("postgresql", "redis"),
                         [](const auto& info) { return info.param; });

// Three hosts receive one chat's updates 12, 10 and 11 at once: they are handled one at a time,
// in the order of their ids, and another chat's update does not wait for them.
TEST_P(CoordinationTest, OneChatsUpdatesTakeTurnsInOrderAcrossHosts) {
  std::vector<Coordination> hosts;
  for (int i = 0; i < 3; ++i) {
    hosts.push_back(host());
  }
  std::vector<std::string> events;
  int in_turn = 0;
  int most_in_turn = 0;
  const auto handle = [&](ChatTurns& turns, std::int64_t chat,
                          std::int64_t update) -> awaitable<void> {
    EXPECT_TRUE(co_await turns.begin(chat, update));
    most_in_turn = std::max(most_in_turn, chat == 42 ? ++in_turn : in_turn);
    events.push_back(std::to_string(chat) + ":" + std::to_string(update));
    co_await sleep_for(20ms);
    if (chat == 42) {
      --in_turn;
    }
    co_await turns.end(chat, update);
  };
  testing_support::run(io_, [&]() -> awaitable<void> {
    auto a = handle(*hosts[0].turns, 42, 12);
    auto b = handle(*hosts[1].turns, 42, 10);
    auto c = handle(*hosts[2].turns, 42, 11);
    auto other = handle(*hosts[0].turns, 7, 13);
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(a) && std::move(b) && std::move(c) && std::move(other));
  }());
  EXPECT_EQ(most_in_turn, 1);
  std::vector<std::string> chat42;
  for (const auto& event : events) {
    if (event.starts_with("42:")) {
      chat42.push_back(event);
    }
  }
  EXPECT_THAT(chat42, ElementsAre("42:10", "42:11", "42:12"));
  // Chat 42's second update waited for its first; chat 7's update waited for neither.
  const auto at = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  EXPECT_LT(at("7:13"), at("42:11"));
}

// A repeated delivery is not handled again, whichever host it reaches, nor an update older than
// the chat's last handled one; a newer one is.
TEST_P(CoordinationTest, AnUpdateHandledBeforeIsNotHandledAgain) {
  auto first = host();
  auto second = host();
  testing_support::run(io_, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await first.turns->begin(42, 5));
    co_await first.turns->end(42, 5);
    EXPECT_FALSE(co_await second.turns->begin(42, 5));
    EXPECT_FALSE(co_await first.turns->begin(42, 4));
    EXPECT_TRUE(co_await second.turns->begin(42, 6));
    co_await second.turns->end(42, 6);
    EXPECT_TRUE(co_await second.turns->begin(43, 5)) << "the ids count within their chat";
    co_await second.turns->end(43, 5);
  }());
}

// The same update delivered to two hosts at once is handled by one of them; the other learns so
// once the first is done.
TEST_P(CoordinationTest, TheSameUpdateAtTwoHostsAtOnceIsHandledOnce) {
  auto a = host();
  auto b = host();
  int handled = 0;
  const auto deliver = [&](ChatTurns& turns) -> awaitable<void> {
    if (co_await turns.begin(42, 9)) {
      ++handled;
      co_await sleep_for(50ms);
      co_await turns.end(42, 9);
    }
  };
  testing_support::run(io_, [&]() -> awaitable<void> {
    auto one = deliver(*a.turns);
    auto two = deliver(*b.turns);
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(one) && std::move(two));
  }());
  EXPECT_EQ(handled, 1);
}

// A host that dies holding a chat's turn holds the chat up only until its lease ends.
TEST_P(CoordinationTest, ADeadHostsTurnEndsWithItsLease) {
  auto alive = host();
  const auto began = std::chrono::steady_clock::now();
  testing_support::run(io_, [&]() -> awaitable<void> {
    {
      auto dying = co_await open_host();
      EXPECT_TRUE(co_await dying.turns->begin(42, 1));
    }  // gone without ending its turn
    EXPECT_TRUE(co_await alive.turns->begin(42, 2));
    co_await alive.turns->end(42, 2);
  }());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
}

// One host leads at a time; the lead passes on when its holder lets it go or dies.
TEST_P(CoordinationTest, OneHostLeadsAndAnotherTakesOverWhenItGoes) {
  auto second = host();
  testing_support::run(io_, [&]() -> awaitable<void> {
    {
      auto first = co_await open_host();
      EXPECT_TRUE(co_await first.leadership->try_lead());
      EXPECT_TRUE(co_await first.leadership->try_lead()) << "still its own";
      EXPECT_FALSE(co_await second.leadership->try_lead());
      co_await first.leadership->release();
      EXPECT_TRUE(co_await second.leadership->try_lead());
      EXPECT_FALSE(co_await first.leadership->try_lead());
      co_await second.leadership->release();
      EXPECT_TRUE(co_await first.leadership->try_lead());
    }  // the leader dies without letting go
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    bool took_over = false;
    while (!took_over && std::chrono::steady_clock::now() < deadline) {
      took_over = co_await second.leadership->try_lead();
      co_await sleep_for(50ms);
    }
    EXPECT_TRUE(took_over);
  }());
}

// A leader that stops renewing (its store gone) learns that it lost the lead.
TEST_P(CoordinationTest, ALeaderLearnsThatItLostTheLead) {
  auto leader = host();
  testing_support::run(
      io_, [&]() -> awaitable<void> { EXPECT_TRUE(co_await leader.leadership->try_lead()); }());
  if (postgres_) {
    postgres_->stop();
  } else {
    redis_->kill();
  }
  testing_support::run(io_, leader.leadership->lost());
  if (postgres_) {
    postgres_->start();
  } else {
    redis_->start();
  }
}

}  // namespace
}  // namespace host::coordination
