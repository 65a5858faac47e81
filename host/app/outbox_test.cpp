#include "host/app/outbox.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "host/telegram/bot_api.hpp"
#include "tests/support/telegram_emulator.hpp"

namespace host::app {
namespace {

using namespace std::chrono_literals;
using testing_support::telegram::Emulator;
using testing_support::telegram::eventually;
using testing_support::telegram::kToken;
using testing_support::telegram::refusal;

std::vector<std::int64_t> chats_sent(const Emulator& emulator) {
  std::vector<std::int64_t> chats;
  for (const auto& call : emulator.calls_of("sendMessage")) {
    chats.push_back(call.body.at("chat_id").as_int64());
  }
  return chats;
}

bool has_line(const Logger& log, std::string_view start) {
  const auto lines = log.captured();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.starts_with(start); });
}

// One message at a time, so that the emulator's scripted answers meet the messages in order.
constexpr OutboxOptions kOneAtATime{.concurrency = 1, .attempts = 3, .first_retry_wait = 1ms};

// Runs `body` with an outbox that sends through the real Bot API client to a loopback emulator,
// and stops the emulator however the body ends.
void with_outbox(Logger& log, OutboxOptions options,
                 const std::function<awaitable<void>(Emulator&, Outbox&)>& body) {
  testing_support::telegram::run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.start();
    telegram::BotApi api(ex, emulator.url(), kToken, log, 2s);
    Outbox outbox(ex, api, log, options);
    co_await body(emulator, outbox);
    co_await emulator.stop();
  });
}

TEST(Outbox, RetriesWhatMayPassAndDropsWhatTelegramRefusesForGood) {
  Logger log;
  log.capture();
  with_outbox(log, kOneAtATime, [&](Emulator& emulator, Outbox& outbox) -> awaitable<void> {
    emulator.script("sendMessage", refusal(502, 502, "Bad Gateway"));
    emulator.script("sendMessage", testing_support::telegram::ok(boost::json::object{}));
    emulator.script("sendMessage", refusal(403, 403, "Forbidden: bot was blocked by the user"));

    outbox.post(1, "first");
    outbox.post(2, "second");
    outbox.post(3, "third");
    EXPECT_EQ(co_await outbox.close(3s), 0u);

    EXPECT_EQ(chats_sent(emulator), (std::vector<std::int64_t>{1, 1, 2, 3}));
    EXPECT_EQ(emulator.calls_of("sendMessage").back().body.at("text"), "third");
    EXPECT_TRUE(has_line(log, "warning Message to chat 1 not sent (Telegram sendMessage: 502"));
    EXPECT_TRUE(has_line(log, "error Message to chat 2 not sent: Telegram sendMessage: 403"));
    testing_support::telegram::expect_no_token(log);
  });
}

TEST(Outbox, GivesUpAfterTheLastTry) {
  Logger log;
  log.capture();
  with_outbox(log, kOneAtATime, [&](Emulator& emulator, Outbox& outbox) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      emulator.script("sendMessage", refusal(500, 500, "Internal Server Error"));
    }

    outbox.post(7, "lost");
    EXPECT_EQ(co_await outbox.close(3s), 0u);
    EXPECT_EQ(chats_sent(emulator), (std::vector<std::int64_t>{7, 7, 7}));
    EXPECT_TRUE(has_line(log, "error Message to chat 7 not sent after 3 tries: "));
  });
}

TEST(Outbox, RefusesMessagesWhenFullOrClosedAndCountsWhatCloseLeaves) {
  Logger log;
  log.capture();
  const OutboxOptions one_place{
      .capacity = 1, .concurrency = 1, .attempts = 2, .first_retry_wait = 300ms};
  with_outbox(log, one_place, [&](Emulator& emulator, Outbox& outbox) -> awaitable<void> {
    emulator.script("sendMessage", refusal(500, 500, "Internal Server Error"));

    outbox.post(1, "waits for its retry");
    EXPECT_THROW(outbox.post(2, "no room"), std::runtime_error);
    CO_ASSERT_TRUE(co_await eventually([&] { return emulator.calls().size() == 1; }));
    // Closed while the message waits for its second try.
    EXPECT_EQ(co_await outbox.close(50ms), 1u);
    EXPECT_TRUE(has_line(log, "error 1 messages to users were not sent before the bot stopped"));
    EXPECT_THROW(outbox.post(3, "closed"), std::runtime_error);
    // The retry still goes out; the run ends once it has.
    CO_ASSERT_TRUE(co_await eventually([&] { return outbox.pending() == 0; }));
    EXPECT_EQ(chats_sent(emulator), (std::vector<std::int64_t>{1, 1}));
  });
}

TEST(Outbox, TakesMessagesFromOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  Logger log;
  with_outbox(log, {}, [&](Emulator& emulator, Outbox& outbox) -> awaitable<void> {
    std::atomic<int> finished = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&outbox, &finished, t] {
        for (int i = 0; i < kEach; ++i) {
          outbox.post(t * kEach + i, "credited");
        }
        ++finished;
      });
    }
    // The event loop sends while the threads post.
    const bool all_posted = co_await eventually([&] { return finished == kThreads; });
    for (auto& poster : posters) {
      poster.join();
    }
    CO_ASSERT_TRUE(all_posted);
    EXPECT_EQ(co_await outbox.close(5s), 0u);
    auto chats = chats_sent(emulator);
    std::sort(chats.begin(), chats.end());
    std::vector<std::int64_t> expected(kThreads * kEach);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(chats, expected);
  });
}

}  // namespace
}  // namespace host::app
