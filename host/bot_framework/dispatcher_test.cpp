#include "host/bot_framework/dispatcher.hpp"
#include "host/bot_framework/callback_answer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "host/dialogue_storage/memory_storage.hpp"
#include "host/logger/logger.hpp"
#include "tests/support/recording_transport.hpp"
#include "tests/support/run.hpp"

namespace host::bot {
namespace {
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing_support::run;

// The same number serves as chat and user, so a press in chat 42 belongs to the dialogue {42, 42}
// that the tests set states on. The query id is derived from the update id: update 7 is
// acknowledged as "q7".
Update press(std::int64_t update_id, std::int64_t chat, std::string data) {
  return {.update_id = update_id,
          .callback_query = CallbackQuery{.id = "q" + std::to_string(update_id),
                                          .from_user = {.id = chat, .first_name = "Ann"},
                                          .message = Message{.message_id = 1, .chat = {.id = chat}},
                                          .data = std::move(data)}};
}

// Sender and chat share one number here too, so a typed message and a press with the same number
// reach the same dialogue.
Update typed(std::int64_t update_id, std::int64_t chat, std::string text) {
  return {.update_id = update_id,
          .message = Message{.message_id = update_id,
                             .chat = {.id = chat},
                             .from_user = User{.id = chat, .first_name = "Ann"},
                             .text = std::move(text)}};
}

Update pre_checkout(std::int64_t update_id, std::int64_t user, std::string payload) {
  return {.update_id = update_id,
          .pre_checkout_query = PreCheckoutQuery{.id = "pcq" + std::to_string(update_id),
                                                 .from_user = {.id = user, .first_name = "Ann"},
                                                 .currency = "XTR",
                                                 .total_amount = 56,
                                                 .invoice_payload = std::move(payload)}};
}

Update paid(std::int64_t update_id, std::int64_t chat, std::string payload) {
  auto update = typed(update_id, chat, "");
  update.message->text.reset();
  update.message->successful_payment =
      SuccessfulPayment{.currency = "XTR",
                        .total_amount = 56,
                        .invoice_payload = std::move(payload),
                        .telegram_payment_charge_id = "c" + std::to_string(update_id)};
  return update;
}

Update refunded(std::int64_t update_id, std::int64_t chat, std::string payload) {
  auto update = typed(update_id, chat, "");
  update.message->text.reset();
  update.message->refunded_payment =
      RefundedPayment{.currency = "XTR",
                      .total_amount = 56,
                      .invoice_payload = std::move(payload),
                      .telegram_payment_charge_id = "c" + std::to_string(update_id)};
  return update;
}

class DispatcherTest : public testing::Test {
 protected:
  DispatcherTest() {
    log.capture();
    dispatcher.outer_middleware(answer_callback_queries(bot, log));
  }

  // A handler that records its name, and the order of calls, in `calls`.
  CallbackQueryHandler callback(std::string name) {
    // The name is copied into the lambda because the handler runs long after callback() has
    // returned; the fixture is held by pointer and must outlive the router's use.
    return [this, name](const CallbackQuery&, FSMContext&) -> awaitable<void> {
      calls.push_back(name);
      co_return;
    };
  }
  MessageHandler on_message(std::string name) {
    return [this, name](const Message&, FSMContext&) -> awaitable<void> {
      calls.push_back(name);
      co_return;
    };
  }

  // Members are destroyed in reverse order, so the dispatcher goes before the transport, storage
  // and log it refers to, and the io_context goes last.
  boost::asio::io_context io;
  testing_support::RecordingTransport bot;
  dialogue::MemoryStorage storage;
  Logger log{LogLevel::debug};
  Dispatcher dispatcher{io.get_executor(), bot, storage, log};
  std::vector<std::string> calls;
};

TEST_F(DispatcherTest, CallbackDataFiltersMatchExactlyOrByPrefix) {
  auto router = std::make_shared<Router>();
  router->callback_query(F.data == "pay_yookassa", callback("menu"));
  router->callback_query(F.data.startswith("yookassa_amount|"), callback("amount"));
  dispatcher.include_router(router);

  // The near misses matter: a trailing space defeats the exact match, the bare prefix
  // "yookassa_amount|" passes with nothing after it, and the same text without the bar does not.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"pay_yookassa", {"menu"}},          {"pay_yookassa ", {}},
      {"yookassa_amount|500", {"amount"}}, {"yookassa_amount|", {"amount"}},
      {"yookassa_amount500", {}},          {"pay", {}},
  };
  for (const auto& [data, expected] : cases) {
    calls.clear();
    run(io, dispatcher.process_update(press(1, 42, data)));
    EXPECT_EQ(calls, expected) << data;
  }
  // Four of the six presses reach no handler or an almost empty amount, yet all six count, as the
  // acknowledgement does not depend on a match.
  EXPECT_EQ(bot.acknowledged.size(), cases.size()) << "every press is acknowledged";
}

TEST_F(DispatcherTest, FirstPassingRegistrationInRouterOrderHandles) {
  auto first = std::make_shared<Router>();
  first->callback_query(F.data.startswith("pay"), callback("first:prefix"));
  auto second = std::make_shared<Router>();
  second->callback_query(F.data == "pay_yoomoney", callback("second:exact"));
  second->callback_query(F.data == "other", callback("second:other"));
  dispatcher.include_router(first);
  dispatcher.include_router(second);

  // Both routers accept this data, the first by prefix and the second exactly. The first included
  // wins; an exact match has no priority over a prefix.
  run(io, dispatcher.process_update(press(1, 42, "pay_yoomoney")));
  // The first router's prefix does not fit "other", so the search goes on into the second router.
  run(io, dispatcher.process_update(press(2, 42, "other")));
  EXPECT_THAT(calls, ElementsAre("first:prefix", "second:other"));
}

TEST_F(DispatcherTest, StateFiltersKeepEquallyNamedGroupsApart) {
  StatesGroup kassa("ReplenishBalanceState");
  const auto entering_kassa = kassa.declare("entering_custom_amount_yookassa");
  const auto waiting_kassa = kassa.declare("waiting_for_payment_confirmation_yookassa");
  // Deliberately the same group name as above: the two groups are told apart by the state names
  // declared in them, since the full name joins both, as the last check shows.
  StatesGroup money("ReplenishBalanceState");
  const auto entering_money = money.declare("entering_custom_amount_yoomoney");

  auto a = std::make_shared<Router>();
  a->message(entering_kassa, on_message("kassa"));
  auto b = std::make_shared<Router>();
  b->message(entering_money, on_message("money"));
  b->callback_query(F.data == "x", callback("any-state"));
  dispatcher.include_router(a);
  dispatcher.include_router(b);

  FSMContext state(storage, {42, 42});
  run(io, state.set_state(entering_money));
  run(io, dispatcher.process_update(typed(1, 42, "500")));
  // This registration names no state, so it passes although the dialogue is in entering_money.
  run(io, dispatcher.process_update(press(2, 42, "x")));
  // No handler is registered for this state, so update 3 adds nothing to the calls even though its
  // group has a handler for another state.
  run(io, state.set_state(waiting_kassa));
  run(io, dispatcher.process_update(typed(3, 42, "500")));
  run(io, state.set_state(entering_kassa));
  run(io, dispatcher.process_update(typed(4, 42, "500")));
  // The storage still holds entering_kassa for {42, 42}, but this message belongs to {7, 7}, so
  // the state filters do not pass.
  run(io, dispatcher.process_update(typed(5, 7, "500")));  // another user, no state

  EXPECT_THAT(calls, ElementsAre("money", "any-state", "kassa"));
  EXPECT_NE(entering_kassa.name(), entering_money.name());
  EXPECT_EQ(entering_money.name(), "ReplenishBalanceState:entering_custom_amount_yoomoney");
}

TEST_F(DispatcherTest, UpdateDataMergesKeys) {
  FSMContext state(storage, {42, 42});
  run(io, state.update_data({{"amount", 300}, {"note", "x"}}));
  // Only the key given is replaced: the amount goes from 300 to 500 and the note stays.
  run(io, state.update_data({{"amount", 500}}));
  EXPECT_EQ(run(io, state.get_data()), (boost::json::object{{"amount", 500}, {"note", "x"}}));
  // Same chat, different user: the storage key is the pair, so nothing written for user 42 shows
  // up here.
  FSMContext other(storage, {42, 43});
  EXPECT_TRUE(run(io, other.get_data()).empty()) << "each user of a chat has a dialogue of its own";
}

TEST_F(DispatcherTest, HandlerFailureIsLoggedAndTheNextUpdateIsHandled) {
  auto router = std::make_shared<Router>();
  router->callback_query(F.data == "boom",
                         [](const CallbackQuery&, FSMContext&) -> awaitable<void> {
                           throw std::runtime_error("store is down");
                           co_return;
                         });
  router->message(F.data == "never", on_message("never"));
  router->callback_query(F.data == "ok", callback("ok"));
  dispatcher.include_router(router);

  EXPECT_TRUE(dispatcher.feed_update(press(7, 42, "boom")));
  EXPECT_TRUE(dispatcher.feed_update(press(8, 42, "ok")));
  io.restart();
  io.run();

  EXPECT_THAT(calls, ElementsAre("ok"));
  EXPECT_THAT(log.captured(), testing::Contains("error Update 7 failed: store is down"));
  EXPECT_THAT(bot.acknowledged, ElementsAre("q7", "q8"));
}

TEST_F(DispatcherTest, EveryPressIsAcknowledgedWhateverItsHandlerDid) {
  auto router = std::make_shared<Router>();
  router->callback_query(F.data == "needs-message",
                         [](const CallbackQuery& q, FSMContext&) -> awaitable<void> {
                           co_await q.message.value().answer("menu");
                         });
  dispatcher.include_router(router);

  auto without_message = press(1, 42, "needs-message");
  without_message.callback_query->message.reset();
  run(io, dispatcher.process_update(without_message));
  EXPECT_THAT(bot.acknowledged, ElementsAre("q1"));
  EXPECT_THAT(log.captured(), ElementsAre(testing::StartsWith("error Update 1 failed: ")));

  // Telegram refusing the acknowledgement too: the handler's failure is the one reported.
  struct RefusingAcks final : BotTransport {
    awaitable<void> send_message(std::int64_t, std::string,
                                 std::optional<InlineKeyboardMarkup>) override {
      co_return;
    }
    awaitable<void> answer_callback_query(std::string) override {
      throw std::runtime_error("query is too old");
      co_return;
    }
  } refusing;
  Dispatcher other(io.get_executor(), refusing, storage, log);
  other.outer_middleware(answer_callback_queries(refusing, log));
  other.include_router(router);
  run(io, other.process_update(without_message));
  const auto lines = log.captured();
  EXPECT_THAT(std::vector(lines.begin() + 1, lines.end()),
              ElementsAre("warning Callback query q1 not acknowledged: query is too old",
                          testing::StartsWith(
                              "error Update 1 failed: a field the handler needs is missing")));
}

TEST_F(DispatcherTest, MessageWithoutTheFieldAHandlerNeedsIsAFailureNotACrash) {
  auto router = std::make_shared<Router>();
  router->message(F.data == "unused", on_message("unused"));
  StatesGroup group("G");
  const auto entering = group.declare("entering");
  router->message(entering, [](const Message& m, FSMContext&) -> awaitable<void> {
    (void)m.text.value().size();
    co_return;
  });
  dispatcher.include_router(router);
  FSMContext state(storage, {42, 42});
  run(io, state.set_state(entering));

  auto photo = typed(9, 42, "");
  // An empty text would still be a value; only a reset one makes value() throw. The registration
  // filters on the state alone, so the message reaches the handler all the same.
  photo.message->text.reset();
  run(io, dispatcher.process_update(photo));

  // One line only: a message has no callback query, so no acknowledgement adds to the log.
  ASSERT_EQ(log.captured().size(), 1u);
  EXPECT_THAT(log.captured()[0],
              testing::StartsWith("error Update 9 failed: a field the handler needs is missing"));
  // A failure leaves the dialogue where it was, so the user can answer again in the same state.
  EXPECT_EQ(run(io, state.get_state()), entering.name());
}

TEST_F(DispatcherTest, OneChatInOrderOtherChatsConcurrently) {
  auto router = std::make_shared<Router>();
  router->callback_query(
      F.data.startswith("slow"), [this](const CallbackQuery& q, FSMContext&) -> awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(boost::asio::use_awaitable);
        calls.push_back(*q.data);
      });
  router->callback_query(F.data.startswith("fast"),
                         [this](const CallbackQuery& q, FSMContext&) -> awaitable<void> {
                           calls.push_back(*q.data);
                           co_return;
                         });
  dispatcher.include_router(router);

  EXPECT_TRUE(dispatcher.feed_update(press(1, 42, "slow:42")));
  EXPECT_TRUE(dispatcher.feed_update(press(2, 42, "fast:42")));
  EXPECT_TRUE(dispatcher.feed_update(press(3, 7, "fast:7")));
  io.restart();
  io.run();

  EXPECT_THAT(calls, ElementsAre("fast:7", "slow:42", "fast:42"));
  EXPECT_EQ(dispatcher.pending(), 0u);
}

// An update that arrives just after a later one of its chat (webhook deliveries travel in
// parallel) is handled first while there is a window, and in the order received while there is
// none (as when no other host is live).
TEST_F(DispatcherTest, AnEarlierUpdateArrivingWithinTheWindowGoesFirst) {
  const struct {
    std::chrono::milliseconds window;
    std::vector<std::string> handled;
  } cases[] = {{40ms, {"11", "12"}}, {0ms, {"12", "11"}}};
  for (const auto& c : cases) {
    calls.clear();
    Dispatcher windowed(io.get_executor(), bot, storage, log,
                        {.order_window = [&c] { return c.window; }});
    auto router = std::make_shared<Router>();
    router->callback_query(F.data.startswith(""),
                           [this](const CallbackQuery& q, FSMContext&) -> awaitable<void> {
                             calls.push_back(*q.data);
                             co_return;
                           });
    windowed.include_router(router);
    run(io, [&]() -> awaitable<void> {
      EXPECT_TRUE(windowed.feed_update(press(12, 42, "12")));
      boost::asio::steady_timer later(co_await boost::asio::this_coro::executor, 10ms);
      co_await later.async_wait(boost::asio::use_awaitable);
      EXPECT_TRUE(windowed.feed_update(press(11, 42, "11")));
      co_await windowed.wait_idle(2s);
    }());
    EXPECT_EQ(calls, c.handled) << "window " << c.window.count() << " ms";
  }
}

// Each middleware wraps the ones added after it and the handler, sees the handler's failure, and
// can drop an update by not going on.
TEST_F(DispatcherTest, MiddlewaresWrapTheHandlingOutermostFirst) {
  Dispatcher wrapped(io.get_executor(), bot, storage, log);
  const auto wrapper = [this](std::string name) -> Middleware {
    return [this, name](const UpdateEvent& event, Next next) -> awaitable<void> {
      calls.push_back(name + " " + std::to_string(event.chat_id) + " in");
      if (event.update.update_id == 3 && name == "outer") {
        co_return;
      }
      try {
        co_await next();
      } catch (const std::exception&) {
        calls.push_back(name + " saw it fail");
        throw;
      }
      calls.push_back(name + " out");
    };
  };
  wrapped.outer_middleware(wrapper("outer"));
  wrapped.outer_middleware(wrapper("inner"));
  auto router = std::make_shared<Router>();
  router->callback_query(F.data == "ok", callback("handler"));
  router->callback_query(F.data == "boom",
                         [](const CallbackQuery&, FSMContext&) -> awaitable<void> {
                           throw std::runtime_error("boom");
                           co_return;
                         });
  wrapped.include_router(router);

  run(io, wrapped.process_update(press(1, 42, "ok")));
  EXPECT_THAT(calls,
              ElementsAre("outer 42 in", "inner 42 in", "handler", "inner out", "outer out"));
  calls.clear();
  run(io, wrapped.process_update(press(2, 42, "boom")));
  EXPECT_THAT(calls,
              ElementsAre("outer 42 in", "inner 42 in", "inner saw it fail", "outer saw it fail"));
  EXPECT_THAT(log.captured(), testing::Contains("error Update 2 failed: boom"));
  calls.clear();
  run(io, wrapped.process_update(press(3, 42, "ok")));
  EXPECT_THAT(calls, ElementsAre("outer 42 in")) << "dropped by the outer one";
  EXPECT_TRUE(bot.acknowledged.empty()) << "no middleware answers callback queries unasked";
}

// Telegram waits 10 s for a pre-checkout answer: the query is handled at once, while its chat is
// busy with a slow update, and the chat's order is left as it was.
TEST_F(DispatcherTest, APreCheckoutQueryIsAnsweredWithoutWaitingForItsChat) {
  auto router = std::make_shared<Router>();
  router->callback_query(
      F.data == "slow", [this](const CallbackQuery&, FSMContext&) -> awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(200));
        co_await timer.async_wait(boost::asio::use_awaitable);
        calls.push_back("slow");
      });
  router->callback_query(F.data == "next", callback("next"));
  router->pre_checkout_query(F.invoice_payload.startswith("p:"),
                             [this](const PreCheckoutQuery& q) -> awaitable<void> {
                               calls.push_back("pre-checkout " + q.invoice_payload);
                               co_await q.answer(true);
                             });
  router->pre_checkout_query(Filter::Any{}, [this](const PreCheckoutQuery& q) -> awaitable<void> {
    calls.push_back("other " + q.invoice_payload);
    co_await q.answer(false, "no such order");
  });
  dispatcher.include_router(router);

  EXPECT_TRUE(dispatcher.feed_update(press(1, 42, "slow")));
  EXPECT_TRUE(dispatcher.feed_update(pre_checkout(2, 42, "p:1")));
  EXPECT_TRUE(dispatcher.feed_update(press(3, 42, "next")));
  EXPECT_TRUE(dispatcher.feed_update(pre_checkout(4, 42, "x:1")));
  io.restart();
  io.run();

  EXPECT_THAT(calls, ElementsAre("pre-checkout p:1", "other x:1", "slow", "next"));
  ASSERT_EQ(bot.pre_checkout_answers.size(), 2u);
  EXPECT_EQ(bot.pre_checkout_answers[0].id, "pcq2");
  EXPECT_TRUE(bot.pre_checkout_answers[0].ok);
  EXPECT_FALSE(bot.pre_checkout_answers[1].ok);
  EXPECT_EQ(bot.pre_checkout_answers[1].error_message, "no such order");
  EXPECT_EQ(dispatcher.pending(), 0u);
}

// A payment's service message has no text: it reaches the payment handlers of its payload, never a
// text handler of the dialogue's state, which would read a text it does not have.
TEST_F(DispatcherTest, PaymentMessagesReachOnlyTheirPaymentHandlers) {
  StatesGroup group("G");
  const auto entering = group.declare("entering");
  auto dialogue = std::make_shared<Router>();
  dialogue->message(entering, on_message("typed amount"));
  auto payments = std::make_shared<Router>();
  payments->successful_payment(F.invoice_payload.startswith("p:"), on_message("paid p"));
  payments->refunded_payment(F.invoice_payload.startswith("p:"), on_message("refunded p"));
  payments->successful_payment(Filter::Any{}, on_message("paid other"));
  dispatcher.include_router(dialogue);
  dispatcher.include_router(payments);
  FSMContext state(storage, {42, 42});
  run(io, state.set_state(entering));

  run(io, dispatcher.process_update(paid(1, 42, "p:1")));
  run(io, dispatcher.process_update(refunded(2, 42, "p:1")));
  run(io, dispatcher.process_update(paid(3, 42, "q:1")));
  run(io, dispatcher.process_update(refunded(4, 42, "q:1")));  // nobody's: left alone
  run(io, dispatcher.process_update(typed(5, 42, "500")));

  EXPECT_THAT(calls, ElementsAre("paid p", "refunded p", "paid other", "typed amount"));
  EXPECT_THAT(log.captured(), testing::IsEmpty());
}

}  // namespace
}  // namespace host::bot
