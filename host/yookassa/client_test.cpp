/*
 * Runs the real client over loopback HTTP against an emulator of the payments API, so that
 * headers, escaping, time-outs and error texts are tested as they travel. Each such test builds an
 * Api, calls start, makes its calls inside a coroutine given to run, and ends with finish.
 * Expectations look at both ends: what the client returned or threw, and what the emulator
 * recorded. failure_of turns an expected ApiError into a value, and pages_of follows a list to its
 * end.
 */
#include "host/yookassa/client.hpp"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/serialize.hpp>

#include "host/http/server.hpp"
#include "host/logger/logger.hpp"
#include "host/yookassa/basic_auth.hpp"
#include "host/yookassa/emulator.hpp"
#include "tests/support/run.hpp"

namespace host::yookassa {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using testing_support::run;

constexpr auto kShopId = "506751";
// Long and distinctive, so that a search for it in error texts and log lines cannot match by
// chance.
constexpr auto kSecret = "test_S3cretKeyThatMustNeverShow";
constexpr auto kConfirmationBase = "https://yookassa.test/confirm?orderId=";

EmulatorOptions emulator_options() {
  EmulatorOptions options;
  options.account_id = kShopId;
  options.secret_key = kSecret;
  options.confirmation_url_base = kConfirmationBase;
  return options;
}

http::ServerOptions loopback() {
  http::ServerOptions options;
  // Port 0 lets the system pick a free port, so tests running at the same time do not collide;
  // url() asks the server which one it got.
  options.listen = "127.0.0.1:0";
  return options;
}

// The emulator behind a real server on loopback, and the real client talking to it over /v3.
// Other routes may be added to `server` before start().
struct Api {
  explicit Api(executor ex_) : ex(ex_), emulator(emulator_options()), server(ex, loopback(), log) {
    // Capturing starts before the server does, so the lines logged while serving are there for the
    // test that searches them.
    log.capture();
    emulator.mount(server, "/v3");
  }

  // The server has to start first, because the client's URL contains the port it was given. A test
  // about time-outs passes a shorter one than the default.
  ApiClient& start(std::chrono::milliseconds timeout = 2s) {
    server.start();
    client.emplace(ex, configuration, url("/v3"), timeout);
    return *client;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server.local_endpoint().port()) + path;
  }

  // Takes no more connections, then gives the running ones up to two seconds. Log lines are best
  // read after this.
  awaitable<void> finish() {
    server.stop();
    co_await server.drain(2s);
  }

  // The order of the members matters: the server is built with log, and the client keeps a
  // reference to configuration. The client is declared last, so it is destroyed first.
  executor ex;
  Logger log;
  Configuration configuration{kShopId, kSecret};
  Emulator emulator;
  http::Server server;
  std::optional<ApiClient> client;
};

// The ApiError the call ended with; none when it gave a payment.
awaitable<std::optional<ApiError>> failure_of(awaitable<PaymentResponse> call) {
  // Only ApiError is caught; another exception goes on to the caller and is not mistaken for the
  // failure a test expects.
  try {
    co_await std::move(call);
  } catch (const ApiError& e) {
    co_return e;
  }
  co_return std::nullopt;
}

// Each call builds an equal object, so two calls send the same body, which the idempotence test
// relies on. In the metadata z_last comes before a_first, so sorted members would give another
// text.
json::object top_up_request() {
  // Deliberately not in alphabetical order: the client must send the members as given.
  return json::object{
      {"amount", {{"value", "150.00"}, {"currency", "RUB"}}},
      {"confirmation", {{"type", "redirect"}, {"return_url", "https://t.me/your_bot"}}},
      {"capture", true},
      {"description", "Пополнение баланса"},
      {"metadata", {{"user_id", 42}, {"z_last", "z"}, {"a_first", "a"}}},
      {"receipt",
       {{"customer", {{"email", "42@example.com"}}},
        {"items", json::array{{{"description", "Пополнение"},
                               {"quantity", "1.00"},
                               {"amount", {{"value", "150.00"}, {"currency", "RUB"}}},
                               {"vat_code", 1}}}}}},
  };
}

TEST(ApiClient, CreateSendsTheKeyAndTheBodyAsGivenAndGetsAPendingPayment) {
  run([](executor ex) -> awaitable<void> {
    Api api(ex);
    auto& client = api.start();
    const auto request = top_up_request();
    const auto payment = co_await client.create(request, "key-1");

    EXPECT_EQ(payment.status(), "pending");
    EXPECT_FALSE(payment.paid());
    // The amount stays a JSON text and user_id a JSON number; a conversion on the way would make
    // these comparisons fail.
    EXPECT_EQ(payment.amount_value(), json::value("150.00"));
    EXPECT_EQ(payment.metadata("user_id"), json::value(42));
    // The emulator chooses the id, so the confirmation link below can only be checked against the
    // id in the answer.
    const auto id = std::string(payment.at("id").as_string());
    EXPECT_EQ(payment.at("confirmation").at("confirmation_url"),
              json::value(kConfirmationBase + id));
    EXPECT_EQ(payment.at("confirmation").at("type"), json::value("redirect"));
    EXPECT_EQ(payment.at("recipient").at("account_id"), json::value(kShopId));
    EXPECT_THAT(std::string(payment.at("created_at").as_string()),
                MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z"));

    // The emulator accepted the Basic credentials (else 401) and saw the key and the exact text.
    const auto created = api.emulator.created();
    EXPECT_THAT(created, SizeIs(1));
    // ASSERT_ macros use a plain return, which a coroutine does not allow. These tests therefore
    // use EXPECT_ and guard the access with an if.
    if (!created.empty()) {
      EXPECT_EQ(created[0].idempotency_key, "key-1");
      // Compared as text because two JSON objects are equal whatever the order of their members,
      // and the order is what is checked here.
      EXPECT_EQ(created[0].body, json::serialize(request));
      EXPECT_EQ(created[0].payment_id, id);
    }
    // The payment the client returns has the same fields as the one the emulator holds, so nothing
    // was lost in parsing.
    EXPECT_EQ(api.emulator.payment(id), std::optional(payment.fields()));
    co_await api.finish();
  });
}

TEST(ApiClient, IdempotenceKeyRepeatsTheFirstAnswerAndRefusesOtherData) {
  run([](executor ex) -> awaitable<void> {
    Api api(ex);
    auto& client = api.start();
    const auto first = co_await client.create(top_up_request(), "key-1");
    const auto again = co_await client.create(top_up_request(), "key-1");
    EXPECT_EQ(again.fields(), first.fields());
    const auto other = co_await client.create(top_up_request(), "key-2");
    EXPECT_NE(other.at("id"), first.at("id"));
    // Three calls but two records: repeating key-1 gave the first payment again, and only key-2
    // made another.
    EXPECT_THAT(api.emulator.created(), SizeIs(2));

    auto changed = top_up_request();
    // The same key with another amount is a conflict, not a repeat, and is answered with 400.
    changed["amount"].as_object()["value"] = "999.00";
    const auto duplicated = co_await failure_of(client.create(changed, "key-1"));
    EXPECT_TRUE(duplicated.has_value());
    if (duplicated) {
      EXPECT_EQ(duplicated->status(), 400u);
      EXPECT_STREQ(duplicated->what(),
                   "YooKassa POST /payments answered 400: Idempotence key duplicated "
                   "(invalid_request)");
    }
    const auto without_key = co_await failure_of(client.create(top_up_request(), ""));
    EXPECT_TRUE(without_key.has_value());
    if (without_key) {
      EXPECT_EQ(without_key->status(), 400u);
      EXPECT_THAT(without_key->what(), HasSubstr("Idempotence-Key"));
    }
    // Neither refused call left a payment behind.
    EXPECT_THAT(api.emulator.created(), SizeIs(2));
    co_await api.finish();
  });
}

TEST(ApiClient, FindOneReadsThePaymentAsItIsNow) {
  struct Case {
    std::string status;
    bool paid;
  };
  // "succeeded" appears with and without paid, since the two are separate fields and the client
  // has to report each as it stands.
  const std::vector<Case> cases = {{"succeeded", true}, {"succeeded", false}, {"canceled", false}};
  run([&](executor ex) -> awaitable<void> {
    Api api(ex);
    auto& client = api.start();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.status + (c.paid ? " paid" : " not paid"));
      // The key holds both the status and the paid flag. With the status alone, the second
      // "succeeded" case would get the first case's payment back.
      const auto created =
          co_await client.create(top_up_request(), "key-" + c.status + (c.paid ? "-1" : "-0"));
      const auto id = std::string(created.at("id").as_string());
      api.emulator.set_status(id, c.status, c.paid);
      const auto found = co_await client.find_one(id);
      EXPECT_EQ(found.status(), c.status);
      EXPECT_EQ(found.paid(), c.paid);
      EXPECT_EQ(found.metadata("user_id"), json::value(42));

      const auto notification = api.emulator.notification(id);
      EXPECT_EQ(notification.at("type"), json::value("notification"));
      // The event is the same in all three cases, the canceled one included, so the status has to
      // be read from the payment and not from the event.
      EXPECT_EQ(notification.at("event"), json::value("payment.succeeded"));
      EXPECT_EQ(notification.at("object"), json::value(found.fields()));
    }
    // The emulator throws for an id it does not hold, so a mistyped id in a test does not pass
    // unnoticed.
    EXPECT_THROW(api.emulator.set_status("unknown", "succeeded", true), std::out_of_range);
    EXPECT_THROW(api.emulator.notification("unknown"), std::out_of_range);
    co_await api.finish();
  });
}

TEST(ApiClient, ErrorAnswersBecomeApiErrorsWithStatusAndDescription) {
  run([](executor ex) -> awaitable<void> {
    Api api(ex);
    auto& client = api.start();

    // An id in the usual form that was not created here: the text must carry the method, the path,
    // the status and the API's own description.
    const auto unknown =
        co_await failure_of(client.find_one("2419a771-000f-5000-9000-1edaf29243f2"));
    EXPECT_TRUE(unknown.has_value());
    if (unknown) {
      EXPECT_EQ(unknown->status(), 404u);
      EXPECT_STREQ(unknown->what(),
                   "YooKassa GET /payments/2419a771-000f-5000-9000-1edaf29243f2 answered 404: "
                   "Payment doesn't exist or access denied (not_found)");
    }

    // Two requests fail, whatever they are; the third goes through.
    api.emulator.fail_next(2);
    const auto on_create = co_await failure_of(client.create(top_up_request(), "key-1"));
    const auto on_find = co_await failure_of(client.find_one("any"));
    EXPECT_TRUE(on_create && on_find);
    if (on_create && on_find) {
      EXPECT_EQ(on_create->status(), 500u);
      EXPECT_STREQ(on_create->what(),
                   "YooKassa POST /payments answered 500: Internal server error "
                   "(internal_server_error)");
      EXPECT_EQ(on_find->status(), 500u);
    }
    // The failed create stored nothing, so the same key can be used again below and gives a new
    // payment.
    EXPECT_THAT(api.emulator.created(), IsEmpty());
    EXPECT_EQ((co_await client.create(top_up_request(), "key-1")).status(), "pending");
    co_await api.finish();
  });
}

TEST(ApiClient, ReadsTheCredentialsAtEachCall) {
  run([](executor ex) -> awaitable<void> {
    Api api(ex);
    // Made before the module filled the configuration, as the host does.
    api.configuration = Configuration{};
    auto& client = api.start();
    const auto unset = co_await failure_of(client.create(top_up_request(), "key-1"));
    EXPECT_TRUE(unset.has_value());
    if (unset) {
      EXPECT_EQ(unset->status(), 401u);
      EXPECT_THAT(unset->what(), HasSubstr("(invalid_credentials)"));
    }

    // The client is not made again: it holds a reference to this object, so new values assigned in
    // place reach its next call.
    api.configuration = Configuration{kShopId, kSecret};
    EXPECT_EQ((co_await client.create(top_up_request(), "key-1")).status(), "pending");

    api.configuration.secret_key = "test_wrong";
    const auto wrong = co_await failure_of(client.find_one("any"));
    EXPECT_TRUE(wrong.has_value());
    if (wrong) {
      EXPECT_EQ(wrong->status(), 401u);
      EXPECT_THAT(wrong->what(), HasSubstr("YooKassa GET /payments/any answered 401: "));
      // The API's description is copied into the error text, but the key that was sent must not
      // be.
      EXPECT_THAT(wrong->what(), Not(HasSubstr("test_wrong")));
    }
    // Of the three calls only the middle one was accepted. The lookup with the wrong key was
    // refused before the emulator recorded it.
    EXPECT_THAT(api.emulator.created(), SizeIs(1));
    EXPECT_THAT(api.emulator.lookups(), IsEmpty());
    co_await api.finish();
  });
}

TEST(ApiClient, AnswerBeyondTheTimeOutFailsNamingTheTimeOut) {
  run([](executor ex) -> awaitable<void> {
    Api api(ex);
    // The client gives up after 100 ms while the answer takes 400 ms, a gap wide enough for a slow
    // machine.
    auto& client = api.start(100ms);
    api.emulator.set_delay(400ms);
    const auto stalled = co_await failure_of(client.create(top_up_request(), "key-1"));
    EXPECT_TRUE(stalled.has_value());
    if (stalled) {
      // No answer arrived, so there is no HTTP status to report and it is 0.
      EXPECT_EQ(stalled->status(), 0u);
      EXPECT_THAT(stalled->what(), HasSubstr("YooKassa POST /payments failed: "));
      EXPECT_THAT(stalled->what(), HasSubstr("timed out after 100 ms"));
    }
    co_await api.finish();  // the emulator's answer still ends once its delay is over
  });
}

TEST(ApiClient, PaymentIdIsSentAsOneEscapedPathSegment) {
  // Unescaped, most of these would leave /payments, start a query or a fragment, or be decoded
  // twice. "..." is an ordinary segment, unlike "." and "..".
  const std::vector<std::string> ids = {"../x",         "a/b?c",   "../../payments?limit=1#top",
                                        "%2F..%3F",     "a b+c&d", "ид/../платёж",
                                        "..%2f..%2fv3", "...",     "x/"};
  run([&](executor ex) -> awaitable<void> {
    Api api(ex);
    auto& client = api.start();
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      const auto error = co_await failure_of(client.find_one(id));
      EXPECT_TRUE(error.has_value());
      if (error) {
        // The emulator's own 404 for an unknown payment, not one for a path it does not serve.
        EXPECT_EQ(error->status(), 404u);
        EXPECT_THAT(error->what(), HasSubstr("Payment doesn't exist or access denied"));
      }
    }
    // The emulator saw the ids exactly as given and in the same order, so the escaping is undone
    // once and loses nothing.
    EXPECT_THAT(api.emulator.lookups(), ElementsAreArray(ids));

    // Ids that no escaping keeps from naming another resource are refused before any request.
    for (const auto* id : {"", ".", ".."}) {
      const auto refused = co_await failure_of(client.find_one(id));
      EXPECT_TRUE(refused.has_value());
      if (refused) {
        EXPECT_EQ(refused->status(), 0u);
      }
    }
    // The count has not grown, which shows that the three refused ids sent no request.
    EXPECT_THAT(api.emulator.lookups(), SizeIs(ids.size()));
    co_await api.finish();
  });
}

// A free function that takes a pointer: the pointer is copied into the coroutine, so it stays
// valid after the handler that made the call has returned. The response is read when the coroutine
// runs.
awaitable<http::Response> answer_with(const http::Response* response) {
  co_return *response;
}

TEST(ApiClient, AnswersThatAreNotPaymentsOrErrorsOfTheApi) {
  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  };
  // A body that is not JSON adds no detail to the 502. The 202 body is a proper JSON object and
  // its status is in the 2xx range, so only a check of the status itself keeps it from passing as
  // a payment.
  const std::vector<Case> cases = {
      {200, "<html>ok</html>",
       "YooKassa GET /payments/x answered with a body that is not a JSON object"},
      {200, "[1, 2]", "YooKassa GET /payments/x answered with a body that is not a JSON object"},
      {502, "<html>Bad Gateway</html>", "YooKassa GET /payments/x answered 502"},
      {403, R"({"type":"error","code":"forbidden"})",
       "YooKassa GET /payments/x answered 403:  (forbidden)"},
      {202, R"({"type":"processing","retry_after":1800})",
       "YooKassa GET /payments/x answered 202: the request is still being processed"},
  };
  run([&](executor ex) -> awaitable<void> {
    Api api(ex);
    http::Response current;
    // Added before start(), and outside /v3, so the emulator does not answer it. The handler
    // refers to current, which each turn of the loop below fills anew.
    api.server.route("GET", "/raw/payments/x",
                     [&current](const http::Request&) { return answer_with(&current); });
    api.start();
    // A second client with the same credentials but another base path, so that its GET /payments/x
    // reaches the raw route.
    ApiClient raw(ex, api.configuration, api.url("/raw"), 2s);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body);
      current.status = c.status;
      current.body = c.body;
      const auto error = co_await failure_of(raw.find_one("x"));
      EXPECT_TRUE(error.has_value());
      if (error) {
        EXPECT_EQ(error->status(), c.status);
        EXPECT_EQ(error->what(), c.error);
      }
    }
    co_await api.finish();
  });
}

// Collects one error text from each kind of failure: unknown payment, server error, id refused
// locally, time-out and wrong account. It then searches them together with the log.
TEST(ApiClient, NoErrorTextOrLogLineHoldsTheSecret) {
  run([](executor ex) -> awaitable<void> {
    Api api(ex);
    auto& client = api.start(100ms);
    std::vector<std::string> texts;
    const auto note = [&](const std::optional<ApiError>& error) {
      EXPECT_TRUE(error.has_value());
      texts.push_back(error ? error->what() : "");
    };
    note(co_await failure_of(client.find_one("unknown")));
    api.emulator.fail_next(1);
    note(co_await failure_of(client.create(top_up_request(), "key-1")));
    note(co_await failure_of(client.find_one("..")));
    // 300 ms is beyond this client's 100 ms, so the next call ends in a time-out.
    api.emulator.set_find_delay(300ms);
    note(co_await failure_of(client.find_one("unknown")));
    // The delay is taken off again, so that the last call fails because of the account and not the
    // time.
    api.emulator.set_find_delay(0ms);
    api.configuration.account_id = "other-shop";
    note(co_await failure_of(client.find_one("unknown")));
    co_await api.finish();

    // Cuts off "Basic " (six characters) to leave the base64 text, which gives the secret away as
    // surely as the plain one.
    const auto encoded = basic_authorization(kShopId, kSecret).substr(6);
    auto lines = api.log.captured();
    lines.insert(lines.end(), texts.begin(), texts.end());
    for (const auto& line : lines) {
      EXPECT_THAT(line, Not(HasSubstr(kSecret)));
      EXPECT_THAT(line, Not(HasSubstr(encoded)));
      EXPECT_THAT(line, Not(HasSubstr("Authorization")));
    }
  });
}

TEST(ApiClient, ASlowAnswerLeavesTheEventLoopFree) {
  using namespace asio::experimental::awaitable_operators;
  run([](executor ex) -> awaitable<void> {
    Api api(ex);
    auto& client = api.start();
    const auto created = co_await client.create(top_up_request(), "key-1");
    // One second stays under the client's default time-out of two, so the lookup is slow but
    // succeeds.
    api.emulator.set_find_delay(1s);

    std::vector<std::string> finished;
    // Both lambdas are kept in variables because their coroutines read the captures through the
    // lambda object, which has to live until they end.
    const auto slow = [&]() -> awaitable<void> {
      co_await client.find_one(std::string(created.at("id").as_string()));
      finished.push_back("find_one");
    };
    const auto tick = [&]() -> awaitable<void> {
      asio::steady_timer timer(ex, 10ms);
      co_await timer.async_wait(asio::use_awaitable);
      finished.push_back("timer");
    };
    // Waits for both. The lookup is started first, so "timer" can come first in the list only if
    // waiting for the answer does not block the thread.
    co_await (slow() && tick());
    EXPECT_THAT(finished, ElementsAre("timer", "find_one"));
    co_await api.finish();
  });
}

// The ids of every page of the list, following the cursor from the first page to the last.
awaitable<std::vector<std::vector<std::string>>> pages_of(ApiClient& client,
                                                          PaymentListRequest request) {
  std::vector<std::vector<std::string>> pages;
  for (;;) {
    const auto page = co_await client.list_payments(request);
    std::vector<std::string> ids;
    for (const auto& payment : page.items) {
      // A payment without an id shows up as "?" and makes the comparison fail instead of
      // disappearing.
      ids.push_back(payment.id().value_or("?"));
    }
    pages.push_back(std::move(ids));
    if (!page.next_cursor) {
      co_return pages;
    }
    // Only the cursor changes between pages. request is a copy, so the caller's filters stay as
    // they were and can be used again.
    request.cursor = page.next_cursor;
  }
}

TEST(ApiClient, ListsPaymentsNewestFirstThroughTheCursorWithTheSameFiltersOnEveryPage) {
  run([](executor ex) -> awaitable<void> {
    Api api(ex);
    const auto add = [&](std::string id, std::string status, std::string created_at) {
      api.emulator.add(json::object{{"id", std::move(id)},
                                    {"status", std::move(status)},
                                    {"paid", true},
                                    {"amount", {{"value", "100.00"}, {"currency", "RUB"}}},
                                    {"created_at", std::move(created_at)},
                                    {"metadata", json::object{}}});
    };
    // One millisecond before the bound used below, so it must be left out, while the next payment
    // lies exactly on it and must be included.
    add("early", "succeeded", "2026-12-01T09:59:59.999Z");
    add("at-the-bound", "succeeded", "2026-12-01T10:00:00.000Z");
    add("pending", "pending", "2026-12-02T10:00:00.000Z");
    add("second", "succeeded", "2026-12-03T10:00:00.000Z");
    // Two payments of the same moment: the one added later is listed first.
    add("same-moment-1", "succeeded", "2026-12-04T10:00:00.000Z");
    add("same-moment-2", "succeeded", "2026-12-04T10:00:00.000Z");
    // Written with an offset, it is 07:00 UTC and still the newest, so times have to be compared
    // as moments.
    add("newest", "succeeded", "2026-12-05T10:00:00+03:00");
    auto& client = api.start();

    using Pages = std::vector<std::vector<std::string>>;
    // Five payments match, which makes pages of 2, 2 and 1. The first page ends between the two of
    // the same moment, so the cursor must continue inside a tie without skipping or repeating one.
    const Pages two_a_page = {
        {"newest", "same-moment-2"}, {"same-moment-1", "second"}, {"at-the-bound"}};
    const Pages one_page = {{"newest", "same-moment-2", "same-moment-1", "second", "at-the-bound"}};
    PaymentListRequest request;
    request.status = "succeeded";
    request.created_at_gte = "2026-12-01T10:00:00.000Z";
    request.limit = 2;
    EXPECT_EQ(co_await pages_of(client, request), two_a_page);
    request.limit = 100;
    EXPECT_EQ(co_await pages_of(client, request), one_page);

    request.limit = 0;
    // The limit is checked before a request is sent, so this is an invalid_argument and not an
    // ApiError.
    EXPECT_THROW(co_await client.list_payments(request), std::invalid_argument);
    // Set back to a valid limit, or the call would throw before the cursor is sent.
    request.limit = 2;
    request.cursor = "a cursor this list never gave";
    std::string refusal;
    unsigned status = 0;
    // failure_of takes a call that gives one payment, so the error of a list call is caught here
    // by hand.
    try {
      co_await client.list_payments(request);
    } catch (const ApiError& e) {
      refusal = e.what();
      status = e.status();
    }
    EXPECT_EQ(status, 400u);
    EXPECT_THAT(refusal, HasSubstr("cursor"));
    co_await api.finish();
  });
}

TEST(ApiClient, BasicAuthorizationIsBase64OfIdColonKey) {
  // RFC 7617's example, and the padding cases.
  EXPECT_EQ(basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // ":" is one byte and gets two padding signs, "ab:" is three bytes and gets none, and "a:bc" is
  // four, one more than a full group, so it gets two again.
  EXPECT_EQ(basic_authorization("", ""), "Basic Og==");
  EXPECT_EQ(basic_authorization("ab", ""), "Basic YWI6");
  EXPECT_EQ(basic_authorization("a", "bc"), "Basic YTpiYw==");
}

}  // namespace
}  // namespace host::yookassa
