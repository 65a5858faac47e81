#include "host/telegram/poller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/bot_framework/callback_answer.hpp"
#include "host/bot_framework/dispatcher.hpp"
#include "host/bot_framework/router.hpp"
#include "host/dialogue_storage/memory_storage.hpp"
#include "host/logger/logger.hpp"
#include "host/telegram/bot_api.hpp"
#include "tests/support/gated_presses.hpp"
#include "tests/support/telegram_emulator.hpp"

namespace host::telegram {
namespace {
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace testing_support::telegram;

// Short pauses keep the tests quick; the loop is the same.
PollerOptions quick() {
  return {.poll_timeout = 0s,
          .idle_backoff = 20ms,
          .error_backoff_min = 20ms,
          .error_backoff_max = 80ms};
}

// A real dispatcher on the real Bot API client: its handler records each press and answers it,
// so the answer goes back through the emulator.
class PollerTest : public ::testing::Test {
 protected:
  PollerTest() { log.capture(); }
  ~PollerTest() override { expect_no_token(log); }

  struct Bot {
    Bot(executor ex, const std::string& url, PollerTest& test, PollerOptions options)
        : api(ex, url, kToken, test.log, 2s),
          dispatcher(ex, api, storage, test.log),
          poller(api, dispatcher, test.log, options) {
      auto router = std::make_shared<bot::Router>();
      router->callback_query(
          bot::F.data.startswith(""),
          [&test](const bot::CallbackQuery& query, bot::FSMContext&) -> awaitable<void> {
            test.handled.push_back(*query.data);
            co_await query.message->answer("got " + *query.data);
          });
      dispatcher.include_router(router);
      dispatcher.outer_middleware(bot::answer_callback_queries(api, test.log));
    }

    // Stops the loop and lets the handlers finish.
    awaitable<void> stop() {
      poller.stop();
      co_await poller.stopped();
      co_await dispatcher.wait_idle(2s);
    }

    BotApi api;
    dialogue::MemoryStorage storage;
    bot::Dispatcher dispatcher;
    Poller poller;
  };

  std::vector<std::int64_t> offsets_sent(const Emulator& emulator) const {
    std::vector<std::int64_t> offsets;
    for (const auto& call : emulator.calls_of("getUpdates")) {
      offsets.push_back(call.body.at("offset").as_int64());
    }
    return offsets;
  }

  // The poller's own warnings; an update handled while the server goes down may add others.
  std::vector<std::string> warnings() const {
    std::vector<std::string> found;
    for (const auto& line : log.captured()) {
      if (line.starts_with("warning Telegram polling failed")) {
        found.push_back(line);
      }
    }
    return found;
  }

  Logger log{LogLevel::debug};
  std::vector<std::string> handled;
};

TEST_F(PollerTest, UpdatesReachTheDispatcherInOrderAndAreConfirmedByOffset) {
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.start();
    Bot bot(ex, emulator.url(), *this, quick());
    emulator.queue_update(press(10, 42, "a"));
    emulator.queue_update(press(11, 42, "b"));
    emulator.queue_update(press(12, 42, "c"));
    bot.poller.start();

    EXPECT_TRUE(co_await eventually([&] { return handled.size() == 3; }));
    EXPECT_TRUE(co_await eventually([&] { return offsets_sent(emulator).size() >= 2; }));
    EXPECT_EQ(bot.poller.offset(), 13);
    // Ids need not follow on: the next offset comes from the last update received.
    emulator.queue_update(press(20, 42, "d"));
    EXPECT_TRUE(co_await eventually([&] { return handled.size() == 4; }));
    EXPECT_TRUE(co_await eventually([&] { return offsets_sent(emulator).back() == 21; }));
    co_await bot.stop();
    co_await emulator.stop();

    EXPECT_THAT(handled, ElementsAre("a", "b", "c", "d"));
    const auto offsets = offsets_sent(emulator);
    EXPECT_EQ(offsets.front(), 0);
    // An offset confirms only what was handled: 10 while the first batch is, 13 after it.
    EXPECT_THAT(offsets, Contains(13));
    EXPECT_THAT(offsets, Each(AnyOf(0, 10, 13, 20, 21)));
    EXPECT_EQ(offsets.back(), 21);
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
    // Each press was answered through the Bot API: acknowledged, and its reply sent.
    EXPECT_EQ(emulator.calls_of("answerCallbackQuery").size(), 4u);
    const auto replies = emulator.calls_of("sendMessage");
    CO_ASSERT_TRUE(replies.size() == 4u);
    EXPECT_EQ(replies[0].body, boost::json::parse(R"({"chat_id":42,"text":"got a"})"));
    EXPECT_EQ(replies[3].body.at("text"), "got d");
  });
}

// Against a server that keeps each update until an offset confirms it, as Telegram does, with a
// dispatcher that takes one update waiting behind a chat's: while a chat's updates are handled the
// offsets confirm none of them, the update refused is asked for again, none is handled twice, and
// what was handled is confirmed once the poller stops.
TEST_F(PollerTest, OnlyHandledUpdatesAreConfirmedAndARefusedOneIsAskedForAgain) {
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.keep_until_confirmed();
    emulator.start();
    BotApi api(ex, emulator.url(), kToken, log, 2s);
    dialogue::MemoryStorage storage;
    bot::Dispatcher dispatcher(ex, api, storage, log, {.max_waiting_per_chat = 1});
    testing_support::GatedPresses presses(ex);
    dispatcher.include_router(presses.router());
    Poller poller(api, dispatcher, log, quick());
    for (const auto& [id, chat] : {std::pair{10, 42}, {11, 42}, {12, 42}, {13, 7}}) {
      emulator.queue_update(press(id, chat, std::to_string(id)));
    }
    poller.start();

    // 10 is handled, 11 waits, 12 is refused and asked for again, with 13 after it.
    EXPECT_TRUE(co_await eventually([&] { return offsets_sent(emulator).size() >= 5; }));
    EXPECT_TRUE(dispatcher.holds(10) && dispatcher.holds(11));
    EXPECT_FALSE(dispatcher.holds(12) || dispatcher.holds(13));
    EXPECT_THAT(offsets_sent(emulator), Each(AnyOf(0, 10)));
    // Given back at once, the updates in hand do not make it spin: about ten polls in 200 ms.
    const auto polls = offsets_sent(emulator).size();
    co_await sleep_for(200ms);
    EXPECT_LE(offsets_sent(emulator).size() - polls, 20u);
    presses.open();
    EXPECT_TRUE(co_await eventually([&] { return presses.handled().size() == 4; }));
    co_await sleep_for(100ms);  // more polls, which must give back nothing handled
    poller.stop();
    co_await poller.stopped();
    co_await poller.confirm_finished(2s);
    co_await emulator.stop();

    EXPECT_THAT(presses.handled(), UnorderedElementsAre("10", "11", "12", "13"));
    EXPECT_EQ(offsets_sent(emulator).back(), 14);
    const auto offsets = offsets_sent(emulator);
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  });
}

TEST_F(PollerTest, EmptyAnswersDoNotMakeItSpin) {
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);  // answers at once, whatever the timeout asked for
    emulator.start();
    auto options = quick();
    options.poll_timeout = 25s;
    options.idle_backoff = 50ms;
    Bot bot(ex, emulator.url(), *this, options);
    bot.poller.start();
    co_await sleep_for(300ms);
    co_await bot.stop();
    co_await emulator.stop();

    const auto calls = emulator.calls_of("getUpdates").size();
    EXPECT_GE(calls, 1u);
    // About six in 300 ms; a loop without the pause makes hundreds.
    EXPECT_LE(calls, 15u);
    EXPECT_EQ(emulator.calls_of("getUpdates").front().body.at("timeout"), 25);
  });
}

TEST_F(PollerTest, ADownServerIsLoggedBackedOffAndPolledAgainWhenBack) {
  run([&](executor ex) -> awaitable<void> {
    std::optional<Emulator> emulator;
    emulator.emplace(ex, log);
    emulator->start();
    const auto listen = "127.0.0.1:" + std::to_string(emulator->port());
    Bot bot(ex, emulator->url(), *this, quick());
    co_await emulator->stop();  // connection refused from now on

    bot.poller.start();
    EXPECT_TRUE(co_await eventually([&] { return warnings().size() >= 4; }));
    emulator.emplace(ex, log, listen);
    emulator->queue_update(press(1, 42, "back"));
    emulator->start();
    EXPECT_TRUE(co_await eventually([&] { return handled.size() == 1; }));

    // Down again: the back-off starts from its minimum after the success.
    const auto before = warnings().size();
    co_await emulator->stop();
    EXPECT_TRUE(co_await eventually([&] { return warnings().size() > before; }));
    const auto after_success = warnings().at(before);
    co_await bot.stop();

    const auto lines = warnings();
    CO_ASSERT_TRUE(lines.size() >= 4u);
    // The webhook is deleted once, before the first getUpdates, whatever failed before that.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], HasSubstr(i < before ? "warning Telegram polling failed: Telegram "
                                                   "deleteWebhook: "
                                                 : "warning Telegram polling failed: Telegram "
                                                   "getUpdates: "));
    }
    EXPECT_THAT(lines[0], HasSubstr("; retrying in 0.02 s"));
    EXPECT_THAT(lines[1], HasSubstr("; retrying in 0.04 s"));
    EXPECT_THAT(lines[2], HasSubstr("; retrying in 0.08 s"));
    EXPECT_THAT(lines[3], HasSubstr("; retrying in 0.08 s")) << "the wait stops growing at max";
    EXPECT_THAT(after_success, HasSubstr("; retrying in 0.02 s"));
    EXPECT_THAT(handled, ElementsAre("back"));
  });
}

TEST_F(PollerTest, StopEndsALongPollInProgress) {
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.hold_get_updates(1000ms);
    emulator.start();
    auto options = quick();
    options.poll_timeout = 25s;
    Bot bot(ex, emulator.url(), *this, options);
    bot.poller.start();
    EXPECT_TRUE(co_await eventually([&] { return emulator.calls_of("getUpdates").size() == 1; }));
    EXPECT_TRUE(bot.poller.running());

    co_await bot.stop();
    EXPECT_FALSE(bot.poller.running());
    EXPECT_EQ(emulator.answered("getUpdates"), 0) << "stopped before the server answered";
    co_await emulator.stop();
    EXPECT_EQ(emulator.calls_of("getUpdates").size(), 1u);
    EXPECT_TRUE(warnings().empty()) << "a stop is not a failure";
    co_await bot.poller.stopped();  // at once, the loop has ended
  });
}

// A webhook left set (the bot ran in webhook mode before) makes Telegram answer every getUpdates
// 409: the poller deletes it first, keeping the updates that waited, and says so in one line.
TEST_F(PollerTest, DeletesAWebhookLeftSetBeforeItPolls) {
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.set_webhook("https://bot.example.org/webhooks/telegram");
    emulator.queue_update(press(5, 42, "waited"));
    emulator.start();
    Bot bot(ex, emulator.url(), *this, quick());
    bot.poller.start();
    EXPECT_TRUE(co_await eventually([&] { return handled.size() == 1; }));
    co_await bot.stop();
    co_await emulator.stop();

    EXPECT_EQ(emulator.webhook(), "");
    CO_ASSERT_TRUE(!emulator.calls().empty());
    EXPECT_EQ(emulator.calls().front().method, "deleteWebhook");
    EXPECT_EQ(emulator.calls().front().body, boost::json::object())
        << "the updates that waited are kept";
    EXPECT_EQ(emulator.calls_of("deleteWebhook").size(), 1u);
    EXPECT_THAT(handled, ElementsAre("waited"));
    EXPECT_TRUE(warnings().empty()) << "no getUpdates was refused";
    std::vector<std::string> told;
    for (const auto& line : log.captured()) {
      if (line.find("webhook") != std::string::npos) {
        told.push_back(line);
      }
    }
    EXPECT_THAT(told, ElementsAre("info Asked Telegram to delete the bot's webhook before "
                                  "polling: Webhook was deleted"));
  });
}

TEST_F(PollerTest, StartsOnceAndStopsBeforeStart) {
  boost::asio::io_context io;
  Bot bot(io.get_executor(), "http://127.0.0.1:9", *this, quick());
  bot.poller.stop();
  bot.poller.start();
  EXPECT_THROW(bot.poller.start(), std::logic_error);
  io.run_for(2s);
  EXPECT_TRUE(io.stopped()) << "a poller stopped before it started makes no call";
  EXPECT_FALSE(bot.poller.running());
  EXPECT_THROW(Poller(bot.api, bot.dispatcher, log, {.error_backoff_min = 0ms}),
               std::invalid_argument);
}

}  // namespace
}  // namespace host::telegram
