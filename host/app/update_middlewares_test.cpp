// The host's middlewares around a real dispatcher, with the chat turns on a real Redis server.
#include "host/app/update_middlewares.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <boost/asio/steady_timer.hpp>

#include "host/bot_framework/callback_answer.hpp"
#include "host/bot_framework/dispatcher.hpp"
#include "host/dialogue_storage/memory_storage.hpp"
#include "host/dialogue_storage/redis_storage.hpp"
#include "host/logger/logger.hpp"
#include "tests/support/recording_transport.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/run.hpp"

namespace host::app {
namespace {

using namespace std::chrono_literals;
using testing_support::run;

bot::Update press(std::int64_t update_id, std::int64_t chat) {
  return {.update_id = update_id,
          .callback_query =
              bot::CallbackQuery{.id = "q" + std::to_string(update_id),
                                 .from_user = {.id = chat, .first_name = "Ann"},
                                 .message = bot::Message{.message_id = 1, .chat = {.id = chat}},
                                 .data = "pay"}};
}

// Redis stops answering while a host takes an update's turn: the take has no answer, yet the
// server applies it once it answers again. The update is handled without its turn, and its turn
// is ended after all, so the chat's next update goes at once rather than after the lease, and
// the update, given again, is a repeat.
TEST(ChatTurnsMiddleware, ATakeWithoutAnAnswerIsEndedAfterTheUpdateIsHandled) {
  testing_support::RedisServer redis;
  boost::asio::io_context io;
  Logger log;
  log.capture();
  const coordination::CoordinationOptions options{.order_window = 0ms, .turn_lease = 60s};
  auto here =
      run(io, coordination::open_coordination(io.get_executor(), redis.url(), log, options));
  auto there =
      run(io, coordination::open_coordination(io.get_executor(), redis.url(), log, options));
  testing_support::RecordingTransport bot;
  dialogue::MemoryStorage storage;
  bot::Dispatcher dispatcher(io.get_executor(), bot, storage, log);
  dispatcher.outer_middleware(take_chat_turns(*here.turns, log));
  int handled = 0;
  auto router = std::make_shared<bot::Router>();
  router->callback_query(bot::F.data == "pay",
                         [&](const bot::CallbackQuery&, bot::FSMContext&) -> awaitable<void> {
                           ++handled;
                           redis.thaw();
                           co_return;
                         });
  dispatcher.include_router(router);

  // Another chat's update first, so that the server holds the scripts and runs the take as
  // soon as it answers again.
  run(io, dispatcher.process_update(press(1, 7)));
  redis.freeze();
  run(io, dispatcher.process_update(press(1, 42)));
  EXPECT_EQ(handled, 2);
  EXPECT_THAT(log.captured(), testing::Contains(testing::StartsWith(
                                  "warning Update 1 of chat 42 is handled without waiting for "
                                  "its turn: ")));

  const auto began = std::chrono::steady_clock::now();
  run(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await there.turns->begin(42, 2));
    EXPECT_LT(std::chrono::steady_clock::now() - began, options.turn_lease / 10);
    co_await there.turns->end(42, 2);
    EXPECT_FALSE(co_await there.turns->begin(42, 1)) << "update 1 was handled";
  }());
}

// The dialogues' Redis dies with presses queued: each is still acknowledged, though without its
// state no handler runs; new updates are refused, with the reason, so that Telegram keeps them,
// and once Redis is back the dispatcher finds it on its own and takes updates again.
TEST(DialogueStoreDown, EveryQueuedPressIsAcknowledgedAndNewOnesWaitUntilTheStoreIsBack) {
  testing_support::RedisServer redis;
  boost::asio::io_context io;
  Logger log;
  log.capture();
  auto storage = run(io, dialogue::RedisStorage::open(
                             io.get_executor(), redis.url(), log,
                             {.client = {.command_timeout = 500ms,
                                         .reconnect = {.first_delay = 20ms, .max_delay = 50ms}}}));
  testing_support::RecordingTransport bot;
  bot::Dispatcher dispatcher(io.get_executor(), bot, *storage, log, {.store_probe_every = 50ms});
  dispatcher.outer_middleware(bot::answer_callback_queries(bot, log));
  std::vector<std::int64_t> handled;
  auto router = std::make_shared<bot::Router>();
  router->callback_query(bot::F.data == "pay",
                         [&](const bot::CallbackQuery& query, bot::FSMContext&) -> awaitable<void> {
                           handled.push_back(query.from_user.id);
                           co_return;
                         });
  dispatcher.include_router(router);
  const auto settle = [&]() -> awaitable<void> { co_await dispatcher.wait_idle(5s); };

  ASSERT_TRUE(dispatcher.feed_update(press(1, 42)));
  run(io, settle());
  redis.kill();
  for (const auto& [id, chat] : {std::pair{2, 42}, {3, 42}, {4, 7}}) {
    ASSERT_TRUE(dispatcher.feed_update(press(id, chat)));
  }
  run(io, settle());
  EXPECT_THAT(bot.acknowledged, testing::ElementsAre("q1", "q2", "q3", "q4"));
  EXPECT_THAT(handled, testing::ElementsAre(42));
  EXPECT_THAT(dispatcher.holding_back(),
              testing::Optional(testing::StartsWith("the dialogue store fails: ")));
  EXPECT_FALSE(dispatcher.feed_update(press(5, 42)));
  EXPECT_FALSE(dispatcher.holds(5));

  redis.start();
  run(io, [&]() -> awaitable<void> {
    boost::asio::steady_timer pause(io);
    for (int i = 0; i < 100 && dispatcher.holding_back(); ++i) {
      pause.expires_after(50ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }());
  EXPECT_EQ(dispatcher.holding_back(), std::nullopt);
  ASSERT_TRUE(dispatcher.feed_update(press(5, 42)));
  run(io, settle());
  EXPECT_THAT(handled, testing::ElementsAre(42, 42));
  EXPECT_EQ(bot.acknowledged.back(), "q5");
  EXPECT_THAT(log.captured(),
              testing::Contains(testing::StartsWith("info The dialogue store answers again")));
}

}  // namespace
}  // namespace host::app
