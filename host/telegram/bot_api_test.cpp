#include "host/telegram/bot_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/bot_framework/keyboard.hpp"
#include "host/logger/logger.hpp"
#include "tests/support/telegram_emulator.hpp"

namespace host::telegram {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing_support::telegram;

// What a call threw, or null when it returned.
awaitable<std::exception_ptr> failure_of(awaitable<void> call) {
  // The exception is handed back as a value because co_await is not allowed inside a catch block,
  // and the tests still have to await after a failure.
  try {
    co_await std::move(call);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Drops the list of updates so that the call fits failure_of(), which takes an awaitable<void>. A
// zero timeout asks for an answer at once.
awaitable<void> poll_once(BotApi& api) {
  co_await api.get_updates(0, std::chrono::seconds(0));
}

awaitable<void> discard(awaitable<std::vector<bot::StarTransaction>> call) {
  co_await std::move(call);
}

// The pointer must not be null: rethrowing a null one is undefined.
std::string text_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class BotApiTest : public ::testing::Test {
 protected:
  BotApiTest() { log.capture(); }
  ~BotApiTest() override { expect_no_token(log); }

  // What `api` tells of its failed calls from now on, as "method kind".
  std::vector<std::string>& failures_told(BotApi& api) {
    api.observe_failures([this](std::string_view method, std::string_view kind) {
      told_.push_back(std::string(method) + " " + std::string(kind));
    });
    return told_;
  }

  // At debug level the more detailed lines come under the token check too.
  Logger log{LogLevel::debug};

 private:
  std::vector<std::string> told_;
};

TEST_F(BotApiTest, CallsArePostedAsJsonInTheBotApiShape) {
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.start();
    BotApi api(ex, emulator.url(), kToken, log, 2s);

    const bot::InlineKeyboardButton amount{.text = "100 RUB", .callback_data = "topup:100"};
    const bot::InlineKeyboardButton site{.text = "Site", .url = "https://example.com"};
    const bot::InlineKeyboardButton back{.text = "Back", .callback_data = "back"};
    auto keyboard = bot::InlineKeyboardBuilder().row(amount, site).row(back).as_markup();
    co_await api.send_message(42, "Choose", std::move(keyboard));
    co_await api.send_message(-1001234567890, "Plain", std::nullopt);
    co_await api.answer_callback_query("q7");  // the emulator's null result is taken as true
    co_await api.set_webhook("https://bot.example.com/webhooks/telegram", "s3cret_-X");
    co_await api.delete_webhook();
    const auto updates = co_await api.get_updates(17, 25s);
    EXPECT_TRUE(updates.empty());
    bot::Invoice invoice{.title = "Top-up",
                         .description = "100 RUB",
                         .payload = "p:1",
                         .currency = "XTR",
                         .prices = {{.label = "Top-up", .amount = 56}},
                         .start_parameter = "topup"};
    co_await api.send_invoice(42, std::move(invoice));
    // Answered as told: the emulator's own checkouts are another test's.
    emulator.script("answerPreCheckoutQuery", ok(true));
    emulator.script("refundStarPayment", ok(true));
    emulator.script("getStarTransactions", ok(json::object{{"transactions", json::array{}}}));
    co_await api.answer_pre_checkout_query("pcq-9", false, "Expired");
    co_await api.refund_star_payment(42, "charge-1");
    co_await api.get_star_transactions(100, 50);
    co_await emulator.stop();

    const std::vector<std::pair<std::string, json::value>> expected = {
        {"sendMessage", json::parse(R"({"chat_id":42,"text":"Choose","reply_markup":
             {"inline_keyboard":[[{"text":"100 RUB","callback_data":"topup:100"},
                                  {"text":"Site","url":"https://example.com"}],
                                 [{"text":"Back","callback_data":"back"}]]}})")},
        {"sendMessage", json::parse(R"({"chat_id":-1001234567890,"text":"Plain"})")},
        {"answerCallbackQuery", json::parse(R"({"callback_query_id":"q7"})")},
        {"setWebhook", json::parse(R"({"url":"https://bot.example.com/webhooks/telegram",
             "secret_token":"s3cret_-X",
             "allowed_updates":["message","callback_query","pre_checkout_query"]})")},
        {"deleteWebhook", json::object()},
        {"getUpdates", json::parse(R"({"offset":17,"timeout":25,
             "allowed_updates":["message","callback_query","pre_checkout_query"]})")},
        // No provider_token: an invoice in XTR takes none.
        {"sendInvoice", json::parse(R"({"title":"Top-up","description":"100 RUB",
             "payload":"p:1","currency":"XTR","prices":[{"label":"Top-up","amount":56}],
             "start_parameter":"topup","chat_id":42})")},
        {"answerPreCheckoutQuery", json::parse(R"({"pre_checkout_query_id":"pcq-9","ok":false,
             "error_message":"Expired"})")},
        {"refundStarPayment", json::parse(R"({"user_id":42,
             "telegram_payment_charge_id":"charge-1"})")},
        {"getStarTransactions", json::parse(R"({"offset":100,"limit":50})")},
    };
    const auto& calls = emulator.calls();
    EXPECT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < std::min(calls.size(), expected.size()); ++i) {
      EXPECT_EQ(calls[i].method, expected[i].first);
      EXPECT_EQ(calls[i].body, expected[i].second) << calls[i].method;
      EXPECT_EQ(calls[i].content_type, "application/json");
    }
  });
}

TEST_F(BotApiTest, RefusalsBecomeErrorsThatNameTheMethodAndNotTheToken) {
  struct Case {
    Reply reply;
    bool api_error;
    int code;
    std::string text;
    std::string_view kind;  // what the failure observer is told
  };
  const std::vector<Case> cases = {
      {refusal(400, 400, "Bad Request: chat not found"), true, 400,
       "Telegram sendMessage: 400 Bad Request: chat not found", failure_kind::refused},
      {refusal(403, 403, "Forbidden: bot was blocked by the user"), true, 403,
       "Telegram sendMessage: 403 Forbidden: bot was blocked by the user", failure_kind::refused},
      // The emulator refuses with HTTP 200.
      {refusal(200, 400, "Bad Request: message to delete not found"), true, 400,
       "Telegram sendMessage: 400 Bad Request: message to delete not found", failure_kind::refused},
      // A description that quotes the token is scrubbed.
      {refusal(401, 401, "Unauthorized: bot" + kToken + " is not known"), true, 401,
       "Telegram sendMessage: 401 Unauthorized: bot*** is not known", failure_kind::refused},
      // No error_code: the HTTP status stands in.
      {{502, R"({"ok":false,"description":"Bad Gateway"})"},
       true,
       502,
       "Telegram sendMessage: 502 Bad Gateway",
       failure_kind::server},
      // Not a Bot API answer at all (the emulator's unsupported-method reply, a proxy's page).
      {{500, R"({"message":"API method 'sendMessage' is not supported"})"},
       false,
       0,
       "Telegram sendMessage: HTTP 500 with an answer that is not a Bot API response",
       failure_kind::server},
      {{200, "<html>oops</html>"},
       false,
       0,
       "Telegram sendMessage: HTTP 200 with an answer that is not a Bot API response",
       failure_kind::refused},
  };
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.start();
    BotApi api(ex, emulator.url(), kToken, log, 2s);
    auto& told = failures_told(api);
    for (const auto& c : cases) {
      emulator.script("sendMessage", c.reply);
      told.clear();
      const auto failure = co_await failure_of(api.send_message(42, "hi", std::nullopt));
      CO_ASSERT_TRUE(failure);
      EXPECT_EQ(text_of(failure), c.text);
      EXPECT_THAT(told, ::testing::ElementsAre("sendMessage " + std::string(c.kind))) << c.text;
      try {
        std::rethrow_exception(failure);
      } catch (const ApiError& e) {
        EXPECT_TRUE(c.api_error) << c.text;
        EXPECT_EQ(e.error_code(), c.code);
        EXPECT_THAT(e.description(), Not(HasSubstr(kToken)));
      } catch (const Error&) {
        EXPECT_FALSE(c.api_error) << c.text;
      }
    }
    co_await emulator.stop();
    EXPECT_EQ(emulator.calls_of("sendMessage").size(), cases.size()) << "refusals are not retried";
  });
}

// Only the first call is scripted to fail. The 1 s wait is within the limit, so send_message()
// returns normally and the caller sees nothing of the refusal but the delay.
TEST_F(BotApiTest, FloodControlIsWaitedOutAndTheSameCallRepeated) {
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.start();
    BotApi api(ex, emulator.url(), kToken, log, 2s);
    emulator.script("sendMessage", refusal(429, 429, "Too Many Requests: retry after 1", 1));
    co_await api.send_message(42, "after the flood", std::nullopt);
    co_await emulator.stop();

    const auto calls = emulator.calls_of("sendMessage");
    CO_ASSERT_TRUE(calls.size() == 2u);
    // The retry must repeat the whole request, although the first attempt moved its copy of the
    // body away.
    EXPECT_EQ(calls[0].body, calls[1].body);
    EXPECT_EQ(calls[1].body.at("text"), "after the flood");
    EXPECT_THAT(
        log.captured(),
        ::testing::Contains("warning Telegram sendMessage: flood control, retrying in 1 s"));
  });
}

TEST_F(BotApiTest, FloodControlGivesUpAfterThreeRetriesOrOnATooLongWait) {
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.start();
    BotApi api(ex, emulator.url(), kToken, log, 2s);
    auto& told = failures_told(api);
    for (int i = 0; i < 5; ++i) {
      emulator.script("answerCallbackQuery", refusal(429, 429, "Too Many Requests", 0));
    }
    auto failure = co_await failure_of(api.answer_callback_query("q1"));
    EXPECT_EQ(text_of(failure), "Telegram answerCallbackQuery: 429 Too Many Requests");
    EXPECT_EQ(emulator.calls_of("answerCallbackQuery").size(), 4u) << "one call, three retries";
    EXPECT_EQ(told, std::vector<std::string>(4, "answerCallbackQuery 429"))
        << "every 429 is told of, the ones waited out too";

    emulator.script("sendMessage", refusal(429, 429, "Too Many Requests: retry after 3600", 3600));
    failure = co_await failure_of(api.send_message(42, "x", std::nullopt));
    EXPECT_EQ(text_of(failure), "Telegram sendMessage: 429 Too Many Requests: retry after 3600");
    EXPECT_EQ(emulator.calls_of("sendMessage").size(), 1u) << "an hour is not waited for";
    co_await emulator.stop();
  });
}

TEST_F(BotApiTest, UnreachableServerIsAnErrorWithoutTheToken) {
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.start();
    const auto url = emulator.url();
    co_await emulator.stop();  // nothing listens on its port any more

    BotApi api(ex, url, kToken, log, 2s);
    auto& told = failures_told(api);
    const auto failure = co_await failure_of(api.send_message(42, "x", std::nullopt));
    CO_ASSERT_TRUE(failure);
    EXPECT_THAT(told, ::testing::ElementsAre("sendMessage unreachable"));
    EXPECT_THAT(text_of(failure), HasSubstr("Telegram sendMessage: "));
    EXPECT_THAT(text_of(failure), Not(HasSubstr(kToken)));
    EXPECT_THROW(std::rethrow_exception(failure), Error);
  });
}

// Five updates are queued and four come back: two are read in full, 3 and 5 keep only their id,
// and the one without an id is dropped.
TEST_F(BotApiTest, UpdatesAreReadAndUnreadableOnesKeepTheirId) {
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.start();
    BotApi api(ex, emulator.url(), kToken, log, 2s);

    // The emulator's own message shape: an extra botToken, a date in seconds.
    emulator.queue_update(json::parse(R"({"update_id":1,"message":{"from":{"id":42,
        "first_name":"Ann","username":"ann","is_bot":false},"chat":{"id":42,"title":"Ann",
        "first_name":"Ann","username":"ann","type":"private"},"botToken":"123:ABC",
        "date":1797904094,"text":"/start","message_id":1}})")
                              .as_object());
    emulator.queue_update(press(2, 42, "topup:100"));
    emulator.queue_update(
        json::parse(R"({"update_id":3,"callback_query":{"id":"x"}})").as_object());
    // No update_id at all, so nothing could be confirmed: this is the one that goes missing from
    // the result.
    emulator.queue_update(json::parse(R"({"edited_message":{}})").as_object());
    // A kind the bot does not handle, but with an id, so it must come back with neither a message
    // nor a press.
    emulator.queue_update(json::parse(R"({"update_id":5,"edited_message":{}})").as_object());
    const auto updates = co_await api.get_updates(0, 0s);

    // Guards the indexing below. Because the item without an id is gone, update 5 sits at index 3.
    CO_ASSERT_TRUE(updates.size() == 4u);
    EXPECT_EQ(updates[0].update_id, 1);
    CO_ASSERT_TRUE(updates[0].message);
    EXPECT_EQ(updates[0].message->text, "/start");
    EXPECT_EQ(updates[0].message->chat.id, 42);
    EXPECT_EQ(updates[1].update_id, 2);
    CO_ASSERT_TRUE(updates[1].callback_query);
    EXPECT_EQ(updates[1].callback_query->data, "topup:100");
    EXPECT_EQ(updates[1].callback_query->message->chat.id, 42);
    EXPECT_EQ(updates[2].update_id, 3) << "a press without its user is kept by id only";
    EXPECT_FALSE(updates[2].callback_query);
    EXPECT_EQ(updates[3].update_id, 5);
    EXPECT_FALSE(updates[3].message || updates[3].callback_query);
    EXPECT_THAT(log.captured(), ::testing::Contains(HasSubstr("update 3 was skipped")));

    // A successful answer whose result is an object, not an array, must be an error and not pass
    // for an empty poll.
    emulator.script("getUpdates", ok(json::object{{"updates", 1}}));
    const auto failure = co_await failure_of(poll_once(api));
    EXPECT_EQ(text_of(failure), "Telegram getUpdates: the result is not a list of updates");
    co_await emulator.stop();
  });
}

// Telegram's side of a payment in XTR, as the emulator plays it, read back through the client.
TEST_F(BotApiTest, AnXtrPaymentItsRefundAndTheTransactionsAreRead) {
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.start();
    BotApi api(ex, emulator.url(), kToken, log, 2s);
    bot::Invoice invoice{.title = "Top-up",
                         .description = "300 RUB",
                         .payload = "p:300",
                         .currency = "XTR",
                         .prices = {{.label = "Top-up", .amount = 167}}};
    co_await api.send_invoice(42, std::move(invoice));
    const auto query_id = emulator.checkout(emulator.last_invoice()->first, 42);
    auto updates = co_await api.get_updates(0, 0s);
    CO_ASSERT_TRUE(updates.size() == 1u && updates[0].pre_checkout_query);
    const auto& query = *updates[0].pre_checkout_query;
    EXPECT_EQ(query.id, query_id);
    EXPECT_EQ(query.from_user.id, 42);
    EXPECT_EQ(query.currency, "XTR");
    EXPECT_EQ(query.total_amount, 167);
    EXPECT_EQ(query.invoice_payload, "p:300");

    co_await api.answer_pre_checkout_query(query_id, true, std::nullopt);
    updates = co_await api.get_updates(0, 0s);
    CO_ASSERT_TRUE(updates.size() == 1u && updates[0].message);
    const auto paid = updates[0].message->successful_payment;
    CO_ASSERT_TRUE(paid);
    EXPECT_EQ(paid->total_amount, 167);
    EXPECT_EQ(paid->invoice_payload, "p:300");
    EXPECT_EQ(paid->telegram_payment_charge_id, emulator.checkout_of(query_id).charge_id);
    EXPECT_FALSE(updates[0].message->text);

    co_await api.refund_star_payment(42, paid->telegram_payment_charge_id);
    updates = co_await api.get_updates(0, 0s);
    CO_ASSERT_TRUE(updates.size() == 1u && updates[0].message);
    CO_ASSERT_TRUE(updates[0].message->refunded_payment);
    EXPECT_EQ(updates[0].message->refunded_payment->telegram_payment_charge_id,
              paid->telegram_payment_charge_id);
    const auto again =
        co_await failure_of(api.refund_star_payment(42, paid->telegram_payment_charge_id));
    EXPECT_EQ(text_of(again),
              "Telegram refundStarPayment: 400 Bad Request: CHARGE_ALREADY_REFUNDED");

    const auto transactions = co_await api.get_star_transactions(0, 100);
    CO_ASSERT_TRUE(transactions.size() == 2u);
    EXPECT_EQ(transactions[0].id, paid->telegram_payment_charge_id);
    EXPECT_EQ(transactions[0].amount, 167);
    CO_ASSERT_TRUE(transactions[0].source);
    EXPECT_EQ(transactions[0].source->transaction_type, "invoice_payment");
    EXPECT_EQ(transactions[0].source->user_id, 42);
    EXPECT_EQ(transactions[0].source->invoice_payload, "p:300");
    EXPECT_FALSE(transactions[0].receiver);
    CO_ASSERT_TRUE(transactions[1].receiver);
    EXPECT_EQ(transactions[1].receiver->user_id, 42);
    EXPECT_EQ((co_await api.get_star_transactions(1, 100)).size(), 1u);

    emulator.script("getStarTransactions", ok(json::array{}));
    EXPECT_EQ(text_of(co_await failure_of(discard(api.get_star_transactions(0, 100)))),
              "Telegram getStarTransactions: not a StarTransactions object: it has no list of "
              "transactions");
    co_await emulator.stop();
  });
}

TEST_F(BotApiTest, APreCheckoutAnswerAfterTheLimitCancelsThePayment) {
  run([&](executor ex) -> awaitable<void> {
    Emulator emulator(ex, log);
    emulator.start();
    emulator.set_pre_checkout_limit(50ms);
    BotApi api(ex, emulator.url(), kToken, log, 2s);
    bot::Invoice invoice{.title = "T",
                         .description = "D",
                         .payload = "p",
                         .currency = "XTR",
                         .prices = {{.label = "T", .amount = 1}}};
    co_await api.send_invoice(42, std::move(invoice));
    const auto query_id = emulator.checkout(emulator.last_invoice()->first, 42);
    co_await sleep_for(100ms);
    EXPECT_EQ(emulator.checkout_of(query_id).outcome, Checkout::Outcome::cancelled);
    const auto late = co_await failure_of(api.answer_pre_checkout_query(query_id, true, {}));
    EXPECT_THAT(text_of(late), HasSubstr("400 Bad Request: query is too old"));
    const auto updates = co_await api.get_updates(0, 0s);
    EXPECT_EQ(updates.size(), 1u) << "the query alone: no payment follows a late answer";
    co_await emulator.stop();
  });
}

// The io_context is never run, so the refusals come from the constructor alone, without any
// network traffic.
TEST_F(BotApiTest, TokenAndUrlAreCheckedAtConstruction) {
  boost::asio::io_context io;
  const std::string url = "http://127.0.0.1:9";
  EXPECT_THROW(BotApi(io.get_executor(), url, "", log, 1s), std::invalid_argument);
  // The '/' characters would reach into the request path; the blank in the next case is refused by
  // the same character rule.
  EXPECT_THROW(BotApi(io.get_executor(), url, "123:ABC/../x", log, 1s), std::invalid_argument);
  EXPECT_THROW(BotApi(io.get_executor(), url, "123 ABC", log, 1s), std::invalid_argument);
  // The token is well formed here, so the refusal is about the URL: plain http to a host other
  // than loopback.
  EXPECT_THROW(BotApi(io.get_executor(), "http://api.telegram.org", kToken, log, 1s),
               std::invalid_argument)
      << "plain http leaves loopback only through the HTTP client's refusal";
  // EXPECT_THROW cannot look at the message, hence the explicit try. The blanks make the token
  // malformed, and the error must not quote it.
  try {
    BotApi(io.get_executor(), url, "bad token " + kToken, log, 1s);
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr(kToken)));
  }
}

}  // namespace
}  // namespace host::telegram
