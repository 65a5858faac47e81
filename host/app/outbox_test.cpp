// The outbox's sender, sending the messages a real SQLite store holds through the real Bot API
// client to a loopback Bot API emulator.
#include "host/app/outbox.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/account_store/pg_store.hpp"
#include "host/account_store/sqlite_store.hpp"
#include "host/telegram/bot_api.hpp"
#include "tests/support/postgres_server.hpp"
#include "tests/support/run.hpp"
#include "tests/support/telegram_emulator.hpp"
#include "tests/support/temp_files.hpp"

namespace host::app {
namespace {

using namespace std::chrono_literals;
using testing_support::telegram::Call;
using testing_support::telegram::eventually;
using testing_support::telegram::kToken;
using testing_support::telegram::refusal;

// A store on a file of its own, which outlives the outboxes of a test.
class TempStore {
 public:
  TempStore() { reopen(); }
  // As a restarted process opens it.
  void reopen() {
    store_.reset();
    store_ = store::SqliteStore::open(file_.path());
  }
  store::SqliteStore& operator*() { return *store_; }

 private:
  testing_support::TempDatabase file_;
  std::unique_ptr<store::SqliteStore> store_;
};

// Queues a message as a credit does.
awaitable<void> queue(store::AccountStore& store, std::int64_t chat, std::string text) {
  store::PaymentRecord credit{.user_id = chat,
                              .amount = 1.0,
                              .provider = "test",
                              .provider_payment_id = text,
                              .success_message = text};
  co_await store.credit_payment(std::move(credit));
}

std::vector<std::string> texts_to(const testing_support::telegram::Emulator& emulator,
                                  std::optional<std::int64_t> chat = std::nullopt) {
  std::vector<std::string> texts;
  for (const auto& call : emulator.calls_of("sendMessage")) {
    if (!chat || call.body.at("chat_id").as_int64() == *chat) {
      texts.emplace_back(call.body.at("text").as_string());
    }
  }
  return texts;
}

std::vector<std::chrono::steady_clock::time_point> times_of(const std::vector<Call>& calls,
                                                            std::optional<std::int64_t> chat) {
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const auto& call : calls) {
    if (!chat || call.body.at("chat_id").as_int64() == *chat) {
      times.push_back(call.at);
    }
  }
  return times;
}

std::chrono::milliseconds least_gap(const std::vector<std::chrono::steady_clock::time_point>& at) {
  auto least = std::chrono::milliseconds::max();
  for (std::size_t i = 1; i < at.size(); ++i) {
    least =
        std::min(least, std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]));
  }
  return least;
}

bool has_line(const Logger& log, std::string_view start) {
  const auto lines = log.captured();
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(start); }) == 1;
}

const OutboxOptions kUnpaced{.global_per_second = 0,
                             .chat_per_second = 0,
                             .first_pause = 20ms,
                             .look_every = 50ms,
                             .mark_every = 10ms};

// Runs `body` with an outbox over `store` that sends through the real Bot API client to a
// loopback emulator, and stops both however the body ends.
void with_outbox(
    Logger& log, store::AccountStore& store, OutboxOptions options,
    const std::function<awaitable<void>(testing_support::telegram::Emulator&, Outbox&)>& body,
    std::chrono::seconds limit = 10s) {
  testing_support::run(
      [&](executor ex) -> awaitable<void> {
        testing_support::telegram::Emulator emulator(ex, log);
        emulator.start();
        telegram::BotApi api(ex, emulator.url(), kToken, log, 2s, 0);
        Outbox outbox(ex, store, api, log, options);
        outbox.start();
        co_await body(emulator, outbox);
        co_await outbox.stop(2s);
        co_await emulator.stop();
      },
      limit);
}

store::OutboxStats stats(store::AccountStore& store) {
  boost::asio::io_context io;
  return testing_support::run(io, store.outbox_stats());
}

TEST(Outbox, SendsEachChatsMessagesInTheirOrderAndMarksThemSent) {
  Logger log;
  TempStore store;
  with_outbox(
      log, *store, kUnpaced,
      [&](testing_support::telegram::Emulator& emulator, Outbox& outbox) -> awaitable<void> {
        for (const auto* text : {"a1", "a2", "a3"}) {
          co_await queue(*store, 1, text);
        }
        co_await queue(*store, 2, "b1");
        outbox.wake();
        EXPECT_TRUE(co_await eventually([&] { return texts_to(emulator).size() == 4; }));
        co_await queue(*store, 2, "b2");  // queued while the sender runs
        outbox.wake();
        EXPECT_TRUE(co_await eventually([&] { return texts_to(emulator).size() == 5; }));
        EXPECT_THAT(texts_to(emulator, 1), testing::ElementsAre("a1", "a2", "a3"));
        EXPECT_THAT(texts_to(emulator, 2), testing::ElementsAre("b1", "b2"));
      });
  const auto after = stats(*store);
  EXPECT_EQ(after.pending, 0);
  EXPECT_EQ(after.sent, 5);
}

TEST(Outbox, ABacklogOfManyBatchesGoesOutWithoutWaitingForTheNextLook) {
  Logger log;
  TempStore store;
  auto small_batches = kUnpaced;
  small_batches.claim_batch = 4;
  small_batches.look_every = std::chrono::hours(1);
  with_outbox(
      log, *store, small_batches,
      [&](testing_support::telegram::Emulator& emulator, Outbox& outbox) -> awaitable<void> {
        for (int chat = 1; chat <= 21; ++chat) {
          co_await queue(*store, chat, "backlog " + std::to_string(chat));
        }
        outbox.wake();
        EXPECT_TRUE(co_await eventually([&] { return texts_to(emulator).size() == 21; }));
      });
  EXPECT_EQ(stats(*store).pending, 0);
}

TEST(Outbox, AFailureThatMayPassPausesAllSendingAndARefusalForGoodFailsOneMessage) {
  Logger log;
  log.capture();
  TempStore store;
  auto one_at_a_time = kUnpaced;
  one_at_a_time.in_flight = 1;
  with_outbox(
      log, *store, one_at_a_time,
      [&](testing_support::telegram::Emulator& emulator, Outbox& outbox) -> awaitable<void> {
        emulator.script("sendMessage", refusal(403, 403, "Forbidden: bot was blocked by the user"));
        emulator.script("sendMessage", refusal(502, 502, "Bad Gateway"));
        co_await queue(*store, 1, "blocked");
        co_await queue(*store, 2, "late");
        co_await queue(*store, 3, "third");
        outbox.wake();
        EXPECT_TRUE(co_await eventually([&] { return texts_to(emulator).size() == 4; }));
      });
  EXPECT_TRUE(has_line(log,
                       "error Message 1 to chat 1 failed for good: Telegram sendMessage: 403 "
                       "Forbidden: bot was blocked by the user"));
  EXPECT_TRUE(has_line(log,
                       "warning Messages to users paused for 0.02 s: Telegram sendMessage: 502 "
                       "Bad Gateway"));
  const auto after = stats(*store);
  EXPECT_EQ(after.sent, 2);
  EXPECT_EQ(after.failed, 1);
  testing_support::telegram::expect_no_token(log);
}

TEST(Outbox, FloodControlIsWaitedOutBeforeAnyMessageGoesOn) {
  Logger log;
  TempStore store;
  auto one_at_a_time = kUnpaced;
  one_at_a_time.in_flight = 1;
  with_outbox(
      log, *store, one_at_a_time,
      [&](testing_support::telegram::Emulator& emulator, Outbox& outbox) -> awaitable<void> {
        emulator.script("sendMessage", refusal(429, 429, "Too Many Requests", 1));
        co_await queue(*store, 1, "first");
        co_await queue(*store, 2, "second");
        outbox.wake();
        EXPECT_TRUE(co_await eventually([&] { return texts_to(emulator).size() >= 3; }, 5s));
        const auto calls = emulator.calls_of("sendMessage");
        // The message that met the 429 went again, and nothing went out before, for the second
        // Telegram asked for.
        EXPECT_EQ(calls[0].body.at("text"), calls[1].body.at("text"));
        EXPECT_GE(calls[1].at - calls[0].at, 1s);
      });
  EXPECT_EQ(stats(*store).sent, 2);
}

TEST(Outbox, KeepsTheGlobalAndThePerChatRate) {
  Logger log;
  TempStore store;
  auto paced = kUnpaced;
  paced.global_per_second = 40;  // 25 ms apart
  paced.chat_per_second = 8;     // 125 ms apart in one chat
  with_outbox(
      log, *store, paced,
      [&](testing_support::telegram::Emulator& emulator, Outbox& outbox) -> awaitable<void> {
        for (int i = 0; i < 6; ++i) {
          co_await queue(*store, 1, "one chat " + std::to_string(i));
        }
        for (int chat = 2; chat <= 13; ++chat) {
          co_await queue(*store, chat, "many chats " + std::to_string(chat));
        }
        outbox.wake();
        EXPECT_TRUE(co_await eventually([&] { return texts_to(emulator).size() == 18; }, 5s));
        const auto calls = emulator.calls_of("sendMessage");
        // The schedule, read from when the emulator took each message: a send starts no sooner
        // than its slot, so the messages span at least their slots, and no two arrive much closer
        // than one slot. The margins (half a slot on the span, three quarters on a gap) are the
        // loopback's jitter on a loaded machine; unpaced, the messages would arrive at once.
        const auto all = times_of(calls, std::nullopt);
        const auto one_chat = times_of(calls, 1);
        EXPECT_GE(all.back() - all.front(), 17 * 25ms - 25ms / 2);
        EXPECT_GE(one_chat.back() - one_chat.front(), 5 * 125ms - 125ms / 2);
        EXPECT_GE(least_gap(all), 25ms / 4);
        EXPECT_GE(least_gap(one_chat), 125ms / 4);
      });
}

TEST(Outbox, GivesUpOnAMessageOnlyOnceItHasFailedForTheWholeTime) {
  Logger log;
  log.capture();
  TempStore store;
  auto patient = kUnpaced;
  patient.give_up_after = 300ms;
  patient.max_pause = 40ms;
  with_outbox(
      log, *store, patient,
      [&](testing_support::telegram::Emulator& emulator, Outbox& outbox) -> awaitable<void> {
        for (int i = 0; i < 40; ++i) {
          emulator.script("sendMessage", refusal(500, 500, "Internal Server Error"));
        }
        co_await queue(*store, 1, "doomed");
        outbox.wake();
        EXPECT_TRUE(co_await eventually([&] { return stats(*store).failed == 1; }, 5s));
        EXPECT_GE(texts_to(emulator).size(), 3u) << "it was tried again and again";
      });
  const auto lines = log.captured();
  EXPECT_THAT(lines, testing::Contains(testing::AllOf(
                         testing::StartsWith("error Message 1 to chat 1 failed for good: "),
                         testing::HasSubstr("(still failing after"))));
}

TEST(Outbox, WhatWasNotSentBeforeAStopIsSentAfterTheNextStart) {
  Logger log;
  TempStore store;
  testing_support::telegram::run([&](executor ex) -> awaitable<void> {
    // Telegram cannot be reached: the first sender sends nothing.
    testing_support::telegram::Emulator gone(ex, log);
    gone.start();
    const auto address = gone.url();
    co_await gone.stop();
    telegram::BotApi api(ex, address, kToken, log, 1s, 0);
    Outbox first(ex, *store, api, log, kUnpaced);
    first.start();
    for (const auto* text : {"m1", "m2", "m3"}) {
      co_await queue(*store, 7, text);
    }
    first.wake();
    co_await testing_support::telegram::sleep_for(200ms);
    EXPECT_EQ(co_await first.stop(2s), 3u);
  });
  store.reopen();
  with_outbox(log, *store, kUnpaced,
              [&](testing_support::telegram::Emulator& emulator, Outbox&) -> awaitable<void> {
                EXPECT_TRUE(co_await eventually([&] { return texts_to(emulator).size() == 3; }));
                EXPECT_THAT(texts_to(emulator), testing::ElementsAre("m1", "m2", "m3"));
              });
  EXPECT_EQ(stats(*store).pending, 0);
}

// The store cannot be reached for longer than the hold while the sender holds a chat's messages
// (Telegram asked it to wait): the holds lapse on the store's clock, and once the store answers
// again the sender finds them its own, and sends each message once, in order.
TEST(Outbox, AfterAStoreOutageLongerThanTheHoldEachMessageIsSentOnce) {
  if (!testing_support::PostgresServer::available()) {
    GTEST_SKIP() << "PostgreSQL 15 is not installed; scripts/setup.sh installs postgresql-15";
  }
  Logger log{LogLevel::error};
  testing_support::PostgresServer server;
  auto short_hold = kUnpaced;
  short_hold.hold = 300ms;
  testing_support::run(
      [&](executor ex) -> awaitable<void> {
        auto store = co_await store::PgStore::open(server.uri(), log);
        testing_support::telegram::Emulator emulator(ex, log);
        emulator.start();
        emulator.script("sendMessage", refusal(429, 429, "Too Many Requests", 2));
        telegram::BotApi api(ex, emulator.url(), kToken, log, 2s, 0);
        Outbox outbox(ex, *store, api, log, short_hold);
        for (const auto* text : {"m1", "m2", "m3"}) {
          co_await queue(*store, 7, text);
        }
        outbox.start();
        EXPECT_TRUE(co_await eventually([&] { return texts_to(emulator).size() == 1; }));
        server.stop();
        co_await testing_support::telegram::sleep_for(short_hold.hold * 3);
        server.start();
        EXPECT_TRUE(co_await eventually([&] { return texts_to(emulator).size() >= 4; }, 20s));
        co_await testing_support::telegram::sleep_for(1s);
        EXPECT_THAT(texts_to(emulator), testing::ElementsAre("m1", "m1", "m2", "m3"))
            << "the first m1 met the 429";
        co_await outbox.stop(2s);
        co_await emulator.stop();
      },
      60s);
}

}  // namespace
}  // namespace host::app
