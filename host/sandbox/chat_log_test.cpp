#include "host/sandbox/chat_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/http/client.hpp"
#include "host/http/server.hpp"
#include "host/logger/logger.hpp"
#include "host/sandbox/chat_transport.hpp"
#include "host/sandbox/checkout_desk.hpp"
#include "host/sandbox/events.hpp"
#include "tests/support/http_requests.hpp"
#include "tests/support/run.hpp"

namespace host::sandbox {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

http::ClientRequest events(std::string query, std::string last_event_id = {}) {
  auto request = testing_support::get("/sandbox/events?" + std::move(query));
  if (!last_event_id.empty()) {
    request.headers.emplace_back("Last-Event-ID", std::move(last_event_id));
  }
  return request;
}

// A server with the events route alone, on a free loopback port; stopped when the body ends.
void with_events(std::chrono::milliseconds wait,
                 std::function<awaitable<void>(ChatLog&, http::Client&)> body) {
  testing_support::run([&](executor ex) -> awaitable<void> {
    Logger log(LogLevel::error);
    auto chats = std::make_shared<ChatLog>();
    http::Server server(ex, {.listen = "127.0.0.1:0"}, log);
    mount_events(server, chats, wait);
    server.start();
    http::Client client(ex, "http://127.0.0.1:" + std::to_string(server.local_endpoint().port()),
                        5s);
    std::exception_ptr failure;
    try {
      co_await body(*chats, client);
    } catch (...) {
      failure = std::current_exception();
    }
    server.stop();
    co_await server.drain(1s);
    if (failure) {
      std::rethrow_exception(failure);
    }
  });
}

TEST(SandboxEvents, AnswersOnlyTheEventsAfterLastEventId) {
  with_events(5s, [](ChatLog& chats, http::Client& client) -> awaitable<void> {
    for (const auto* text : {"one", "two", "three"}) {
      chats.add(42, {{"from", "bot"}, {"text", text}});
    }
    chats.add(7, {{"from", "bot"}, {"text", "another chat"}});

    auto after_first = co_await client.request(events("chat=42", "1"));
    EXPECT_EQ(after_first.status, 200u);
    EXPECT_THAT(after_first.body, ::testing::StartsWith("retry: 300\n\n"));
    EXPECT_THAT(after_first.body, HasSubstr("id: 2\ndata: {\"from\":\"bot\",\"text\":\"two\""));
    EXPECT_THAT(after_first.body, HasSubstr("id: 3\ndata: "));
    EXPECT_THAT(after_first.body, Not(HasSubstr("\"one\"")));
    EXPECT_THAT(after_first.body, Not(HasSubstr("another chat")));

    // A page that has seen nothing gets the whole chat.
    auto all = co_await client.request(events("chat=42"));
    EXPECT_THAT(all.body, HasSubstr("id: 1\ndata: "));
    EXPECT_THAT(all.body, HasSubstr("id: 3\ndata: "));

    // A page that saw more than there is (the bot restarted) is told to start over.
    auto ahead = co_await client.request(events("chat=7", "5"));
    EXPECT_EQ(ahead.body, "retry: 300\n\nevent: reset\ndata: {}\n\n");

    for (const auto& bad : {events("chat=abc"), events("chat=0"), events("chat=42", "x1")}) {
      auto refused = co_await client.request(bad);
      EXPECT_EQ(refused.status, 400u) << bad.target;
    }
  });
}

TEST(SandboxEvents, WaitsForTheNextEvent) {
  with_events(5s, [](ChatLog& chats, http::Client& client) -> awaitable<void> {
    chats.add(42, {{"from", "user"}, {"text", "/start"}});
    // The bot answers a little after the page asked.
    asio::steady_timer later(co_await asio::this_coro::executor, 50ms);
    later.async_wait([&](boost::system::error_code) {
      chats.add(42, {{"from", "bot"}, {"text", "Ваш баланс: 0 ₽"}});
    });
    auto answer = co_await client.request(events("chat=42", "1"));
    EXPECT_THAT(
        answer.body,
        HasSubstr("id: 2\ndata: {\"from\":\"bot\",\"text\":\"Ваш баланс: 0 ₽\""));
  });
}

TEST(SandboxEvents, EndsTheWaitEmptyAtTheLimitOrOnClose) {
  with_events(100ms, [](ChatLog& chats, http::Client& client) -> awaitable<void> {
    chats.add(42, {{"from", "bot"}, {"text", "seen"}});
    auto quiet = co_await client.request(events("chat=42", "1"));
    EXPECT_EQ(quiet.status, 200u);
    EXPECT_EQ(quiet.body, "retry: 300\n\n");
  });
  with_events(60s, [](ChatLog& chats, http::Client& client) -> awaitable<void> {
    asio::steady_timer later(co_await asio::this_coro::executor, 50ms);
    later.async_wait([&](boost::system::error_code) { chats.close(); });
    auto closed = co_await client.request(events("chat=42"));
    EXPECT_EQ(closed.body, "retry: 300\n\n");
  });
}

TEST(SandboxChatTransport, KeepsTheKeyboardWithTheMessage) {
  boost::asio::io_context io;
  auto chats = std::make_shared<ChatLog>();
  ChatTransport transport(chats, std::make_shared<CheckoutDesk>());
  bot::InlineKeyboardBuilder keyboard;
  keyboard.row(bot::InlineKeyboardButton{.text = "Пополнить", .url = "http://127.0.0.1/x?a=б в"});
  testing_support::run(io, transport.send_message(42, "offer", keyboard.as_markup()));
  const auto message = chats->find(42, 1);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data.at("from"), "bot");
  EXPECT_EQ(message->data.at("reply_markup"), bot::to_json(keyboard.as_markup()));
  EXPECT_FALSE(chats->find(42, 2));
}

TEST(SandboxChatTransport, ShowsAnInvoiceAndHandsItsPreCheckoutAnswerToTheDesk) {
  boost::asio::io_context io;
  auto chats = std::make_shared<ChatLog>();
  auto desk = std::make_shared<CheckoutDesk>();
  ChatTransport transport(chats, desk);
  testing_support::run(io, transport.send_invoice(42, {.title = "Top-up",
                                                       .description = "100 RUB",
                                                       .payload = "p:1",
                                                       .currency = "XTR",
                                                       .prices = {{.label = "a", .amount = 50},
                                                                  {.label = "b", .amount = 6}}}));
  const auto shown = chats->find(42, 1);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->data.at("text"), "Top-up\n100 RUB");
  EXPECT_EQ(shown->data.at("invoice").at("total_amount"), 56);
  EXPECT_EQ(shown->data.at("invoice").at("payload"), "p:1");

  desk->expect("q1");
  testing_support::run(io, transport.answer_pre_checkout_query("q1", false, "expired"));
  EXPECT_THROW(testing_support::run(io, transport.answer_pre_checkout_query("q1", true, {})),
               std::runtime_error)
      << "a query is answered once";
  EXPECT_THROW(testing_support::run(io, transport.answer_pre_checkout_query("q2", true, {})),
               std::runtime_error)
      << "nobody asked q2";
  const auto answer = testing_support::run(io, desk->wait("q1", 1s));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->error_message, "expired");
}

// Telegram waits for the bot's answer so long and no longer: a late answer is refused.
TEST(SandboxCheckoutDesk, WaitsForTheAnswerUpToItsLimit) {
  boost::asio::io_context io;
  CheckoutDesk desk;
  desk.expect("soon");
  asio::steady_timer later(io, 20ms);
  later.async_wait([&](boost::system::error_code) { desk.answer("soon", {.ok = true}); });
  const auto soon = testing_support::run(io, desk.wait("soon", 5s));
  ASSERT_TRUE(soon);
  EXPECT_TRUE(soon->ok);

  desk.expect("never");
  EXPECT_EQ(testing_support::run(io, desk.wait("never", 30ms)), std::nullopt);
  EXPECT_FALSE(desk.answer("never", {.ok = true}));
}

}  // namespace
}  // namespace host::sandbox
