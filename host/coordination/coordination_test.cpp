// Hosts taking turns in a chat and the lead in polling, on real PostgreSQL and Redis servers: one
// table of cases, both backends. Each "host" is a coordination of its own on the one server.
#include "host/coordination/coordination.hpp"

#include <iostream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/logger/logger.hpp"
#include "host/postgres/client.hpp"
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
  static constexpr CoordinationOptions kShortLeases{
      .order_window = 30ms, .turn_lease = 400ms, .lead_lease = 600ms};
  awaitable<Coordination> open_host(CoordinationOptions options = kShortLeases) {
    return open_coordination(io_.get_executor(), setting_, log_, options);
  }
  Coordination host(CoordinationOptions options = kShortLeases) {
    return testing_support::run(io_, open_host(options));
  }
  // Stops the server, or starts it again, as a crash and a restart would.
  void stop_server() {
    if (postgres_) {
      postgres_->stop();
    } else {
      redis_->kill();
    }
  }
  void start_server() {
    if (postgres_) {
      postgres_->start();
    } else {
      redis_->start();
    }
  }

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

// One host receives a chat's updates 10 and 11 and handles them one after the other, as its
// dispatcher does; another receives 12 meanwhile. Update 11, which waits at its host behind 10
// and begins only some time after 10 ended, is held from its arrival: 12 waits for it.
TEST_P(CoordinationTest, AnUpdateWaitingAtItsHostIsHeldFromItsArrival) {
  auto first = host();
  auto second = host();
  std::vector<std::string> events;
  const auto handle = [&](Coordination& at, std::int64_t update) -> awaitable<void> {
    EXPECT_TRUE(co_await at.turns->begin(42, update));
    events.push_back(std::to_string(update));
    co_await at.turns->end(42, update);
  };
  const auto in_order = [&]() -> awaitable<void> {
    co_await handle(first, 10);
    co_await sleep_for(3 * CoordinationOptions{}.max_poll);  // busy with something else
    co_await handle(first, 11);
  };
  testing_support::run(io_, [&]() -> awaitable<void> {
    first.turns->arrived(42, 10);
    first.turns->arrived(42, 11);
    second.turns->arrived(42, 12);
    using namespace asio::experimental::awaitable_operators;
    co_await (in_order() && handle(second, 12));
  }());
  EXPECT_THAT(events, ElementsAre("10", "11", "12"));
}

// A host waits the order window only while another host may be live: alone (once its first
// lease has passed) a chat's later update goes before an earlier one that reaches it just after;
// beside a second host, which sees it at once and of which it learns within its renewals, the
// earlier update goes first; once the second is gone, it is alone again.
TEST_P(CoordinationTest, OnlyAHostAloneGoesWithoutTheOrderWindow) {
  const CoordinationOptions windowed{.order_window = 2s, .presence_lease = 300ms};
  constexpr auto kLater = 200ms;  // well within the window
  const auto until_window = [&](ChatTurns& turns, std::chrono::milliseconds window) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (turns.order_window_now() != window && std::chrono::steady_clock::now() < deadline) {
      testing_support::run(io_, sleep_for(20ms));
    }
    return turns.order_window_now();
  };
  // 11 reaches `first`, then 10 reaches `second` a little later: the order they are handled in.
  const auto race = [&](ChatTurns& first, ChatTurns& second, std::int64_t chat) {
    std::vector<std::string> handled;
    const auto handle = [&](ChatTurns& turns, std::int64_t update,
                            std::chrono::milliseconds after) -> awaitable<void> {
      co_await sleep_for(after);
      turns.arrived(chat, update);
      EXPECT_TRUE(co_await turns.begin(chat, update));
      handled.push_back(std::to_string(update));
      co_await turns.end(chat, update);
    };
    testing_support::run(io_, [&]() -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (handle(first, 11, 0ms) && handle(second, 10, kLater));
    }());
    return handled;
  };

  auto lone = host(windowed);
  EXPECT_EQ(lone.turns->order_window_now(), 2s) << "in its first lease";
  EXPECT_EQ(until_window(*lone.turns, 0ms), 0ms) << "alone";
  EXPECT_THAT(race(*lone.turns, *lone.turns, 41), ElementsAre("11", "10"));
  {
    auto second = host(windowed);
    EXPECT_EQ(second.turns->order_window_now(), 2s);
    EXPECT_EQ(until_window(*lone.turns, 2s), 2s) << "the first host learns of the second";
    EXPECT_THAT(race(*lone.turns, *second.turns, 42), ElementsAre("10", "11"));
  }  // gone without a word
  EXPECT_EQ(until_window(*lone.turns, 0ms), 0ms) << "alone again once the second's lease ended";
}

// A repeated delivery is not handled again, whichever host it reaches; an update that arrives
// after a later one of its chat was handled is handled, at one host and across two.
TEST_P(CoordinationTest, AnUpdateIsARepeatOnlyWhenThatUpdateWasHandled) {
  auto first = host();
  auto second = host();
  for (const bool two_hosts : {false, true}) {
    auto& other = two_hosts ? second : first;
    const std::int64_t chat = two_hosts ? 42 : 41;
    testing_support::run(io_, [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await first.turns->begin(chat, 6));
      co_await first.turns->end(chat, 6);
      EXPECT_FALSE(co_await other.turns->begin(chat, 6)) << "a repeated delivery";
      EXPECT_TRUE(co_await other.turns->begin(chat, 5)) << "an earlier update, late";
      co_await other.turns->end(chat, 5);
      EXPECT_FALSE(co_await first.turns->begin(chat, 5));
      EXPECT_TRUE(co_await first.turns->begin(chat, 7));
      co_await first.turns->end(chat, 7);
    }());
  }
  testing_support::run(io_, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await second.turns->begin(43, 6)) << "the ids count within their chat";
    co_await second.turns->end(43, 6);
  }());
}

// Two hosts get each of many updates at the same moment, as a load balancer retrying or
// Telegram re-sending makes them: every update is handled by exactly one of them.
TEST_P(CoordinationTest, TwoHostsRacingForTheSameUpdatesHandleEachOnce) {
  constexpr int kRounds = 1000;
  const CoordinationOptions quick{.order_window = 0ms, .turn_lease = 5s, .first_poll = 1ms};
  auto a = host(quick);
  auto b = host(quick);
  std::map<std::int64_t, int> handled;
  const auto deliver = [&](ChatTurns& turns, std::int64_t update) -> awaitable<void> {
    if (co_await turns.begin(42, update)) {
      ++handled[update];
      co_await turns.end(42, update);
    }
  };
  testing_support::run(io_, [&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    for (std::int64_t update = 1; update <= kRounds; ++update) {
      co_await (deliver(*a.turns, update) && deliver(*b.turns, update));
    }
  }());
  int repeats = 0;
  int missed = 0;
  for (std::int64_t update = 1; update <= kRounds; ++update) {
    repeats += std::max(handled[update] - 1, 0);
    missed += handled[update] == 0 ? 1 : 0;
  }
  std::cout << GetParam() << ": " << kRounds << " rounds, " << repeats << " repeats, " << missed
            << " missed\n";
  EXPECT_EQ(repeats, 0);
  EXPECT_EQ(missed, 0);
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

// A handler that runs for several leases keeps its turn: the chat's next update, at another
// host, waits for its end.
TEST_P(CoordinationTest, AHandlerSlowerThanTheLeaseKeepsItsTurn) {
  auto slow = host();
  auto next = host();
  std::vector<std::string> events;
  testing_support::run(io_, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await slow.turns->begin(42, 1));
    const auto handle_slowly = [&]() -> awaitable<void> {
      co_await sleep_for(3 * kShortLeases.turn_lease);
      events.emplace_back("1 ends");
      co_await slow.turns->end(42, 1);
    };
    const auto handle_next = [&]() -> awaitable<void> {
      EXPECT_TRUE(co_await next.turns->begin(42, 2));
      events.emplace_back("2 begins");
      co_await next.turns->end(42, 2);
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (handle_slowly() && handle_next());
  }());
  EXPECT_THAT(events, ElementsAre("1 ends", "2 begins"));
}

// A host whose turn cannot be renewed while its handler runs says that it lost it.
TEST_P(CoordinationTest, AHostThatCannotRenewItsTurnSaysItLostIt) {
  log_.capture();
  auto handling = host();
  testing_support::run(
      io_, [&]() -> awaitable<void> { EXPECT_TRUE(co_await handling.turns->begin(42, 1)); }());
  stop_server();
  testing_support::run(io_, sleep_for(kShortLeases.turn_lease * 3 / 2));
  start_server();
  EXPECT_THAT(log_.captured(),
              testing::Contains(testing::StartsWith(
                  "warning Update 1 of chat 42 lost its turn while it was handled: the store "
                  "confirmed no renewal in time")));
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
  stop_server();
  testing_support::run(io_, leader.leadership->lost());
  start_server();
}

// A leader whose Redis stops answering stops leading within the lease of its last confirmed
// renewal, whose key expires on the server: it never leads beside the host that takes it next.
TEST_P(CoordinationTest, ALeaderWhoseStoreHangsStopsLeadingWithinItsLease) {
  if (!redis_) {
    GTEST_SKIP() << "a PostgreSQL lead is a session lock: the server frees it with the session";
  }
  auto leader = host();
  testing_support::run(
      io_, [&]() -> awaitable<void> { EXPECT_TRUE(co_await leader.leadership->try_lead()); }());
  // The leader's renewals answered until now: the last was sent at most a third of the lease ago.
  testing_support::run(io_, sleep_for(kShortLeases.lead_lease / 2));
  const auto hung = std::chrono::steady_clock::now();
  redis_->freeze();
  testing_support::run(io_, leader.leadership->lost());
  const auto lost_after = std::chrono::steady_clock::now() - hung;
  redis_->thaw();
  EXPECT_LE(lost_after, kShortLeases.lead_lease);
}

// A standby asks for the lead again on the one connection it keeps, not on a new one each time.
TEST_P(CoordinationTest, APostgreSQLStandbyAsksOnTheConnectionItKeeps) {
  if (!postgres_) {
    GTEST_SKIP() << "a Redis standby asks on the client's one connection";
  }
  auto leader = host();
  auto standby = host();
  const auto backends = [&](postgres::Connection& peer) -> awaitable<std::set<std::string>> {
    const auto found = co_await peer.query(
        postgres::sql("SELECT pid FROM pg_stat_activity "
                      "WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()"));
    std::set<std::string> pids;
    for (const auto& row : found.rows) {
      pids.insert(row.at(0).value());
    }
    co_return pids;
  };
  testing_support::run(io_, [&]() -> awaitable<void> {
    auto peer = co_await postgres::Connection::open(io_.get_executor(), setting_, log_);
    EXPECT_TRUE(co_await leader.leadership->try_lead());
    co_await sleep_for(200ms);  // the pools' connections are open
    const auto before = co_await backends(peer);
    EXPECT_FALSE(co_await standby.leadership->try_lead());
    const auto asking = co_await backends(peer);
    EXPECT_EQ(asking.size(), before.size() + 1) << "the standby's connection stays open";
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(co_await standby.leadership->try_lead());
    }
    EXPECT_EQ(co_await backends(peer), asking) << "and is the one it asks on";
    co_await leader.leadership->release();
    EXPECT_TRUE(co_await standby.leadership->try_lead());
  }());
}

}  // namespace
}  // namespace host::coordination
