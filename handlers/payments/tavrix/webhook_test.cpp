// The YooKassa notification webhook, loaded through the real loader, looking payments up with
// the real API client in a YooKassa API emulator on loopback and crediting the real SQLite store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "handlers/payments/testing/module_host.hpp"
#include "host/http/server.hpp"
#include "host/yookassa/client.hpp"
#include "host/yookassa/emulator.hpp"

namespace {
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::run;
using namespace boost::asio::experimental::awaitable_operators;
namespace json = boost::json;
namespace yookassa = host::yookassa;

constexpr const char* kSecret = "test_SECRET_kassa";

class YooKassaWebhook : public testing::Test {
 protected:
  YooKassaWebhook() {
    emulator.mount(server, "/v3");
    server.start();
    client_ = std::make_unique<yookassa::ApiClient>(
        host.io.get_executor(), host.yookassa_configuration, api_url(), std::chrono::seconds(5));
    host.yookassa_payment = client_.get();
    host.config["YOOKASSA_ENABLE"] = true;
    host.load({"handlers.payments.tavrix"});
  }
  ~YooKassaWebhook() override { server.stop(); }

  std::string api_url() {
    return "http://127.0.0.1:" + std::to_string(server.local_endpoint().port()) + "/v3";
  }

  // A payment created through the API, then set to the given status.
  std::string payment(json::object metadata, std::string value, std::string status, bool paid) {
    json::object request{{"amount", {{"value", value}, {"currency", "RUB"}}},
                         {"confirmation", {{"type", "redirect"}, {"return_url", "https://t.me"}}},
                         {"metadata", std::move(metadata)}};
    const auto created =
        run(host.io, client_->create(std::move(request), "key-" + std::to_string(++keys_)));
    const auto id = std::string(created.at("id").as_string());
    emulator.set_status(id, std::move(status), paid);
    return id;
  }
  std::string paid_payment(json::value user_id = "42", std::string value = "150.00") {
    return payment({{"user_id", user_id}}, std::move(value), "succeeded", true);
  }

  unsigned post(const json::value& body) { return post(json::serialize(body)); }
  unsigned post(const std::string& body) {
    return run(host.io, webhook()(host::http::Request("POST", "/webhooks/yookassa", body))).status;
  }
  host::HttpHandler webhook() { return host.modules[0]->http_handlers.at("yookassa_webhook"); }
  std::optional<host::store::Account> account(std::int64_t id) {
    return run(host.io, host.store().get_account(id));
  }
  std::string last_line() { return host.log.captured().back(); }

  testing_support::ModuleHost host;
  host::Logger server_log;
  host::http::Server server{host.io.get_executor(), {.listen = "127.0.0.1:0"}, server_log};
  yookassa::Emulator emulator{{.account_id = "123456", .secret_key = kSecret}};
  std::unique_ptr<yookassa::ApiClient> client_;
  int keys_ = 0;
};

TEST_F(YooKassaWebhook, PaidPaymentIsRecordedCreditedAndNotifiedInThatOrder) {
  const auto id = paid_payment("42", "150.00");
  // The notification's own amount and metadata play no part: the API's are believed.
  const json::object body{
      {"type", "notification"},
      {"event", "payment.succeeded"},
      {"object",
       {{"id", id}, {"amount", {{"value", "999.00"}}}, {"metadata", {{"user_id", "7"}}}}}};
  EXPECT_EQ(post(body), 200u);
  EXPECT_THAT(host.bot.events,
              ElementsAre("credit_payment(42, 1.5E2, yookassa, " + id + ")", "notify(42, 1.5E2)"));
  const auto lines = host.log.captured();
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith("info Webhook event received: {")));
  EXPECT_THAT(
      lines, testing::Contains(testing::StartsWith("info Проверка платежа через API Yookassa: {")));
  EXPECT_EQ(lines.back(), "info Payment succeeded for user_id: 42, amount: 150.0");
  EXPECT_EQ(account(42)->balance, 150.0);
  EXPECT_FALSE(account(7));
}

TEST_F(YooKassaWebhook, MissingPaymentIdIs400WithoutAskingTheApi) {
  for (const auto* body : {R"({})", R"({"object":{}})", R"({"object":{"id":""}})",
                           R"({"object":{"id":null}})", R"({"object":{"id":0}})"}) {
    EXPECT_EQ(post(std::string(body)), 400u) << body;
    EXPECT_EQ(last_line(), "error Отсутствует ID платежа в запросе");
  }
  EXPECT_TRUE(emulator.lookups().empty());
}

TEST_F(YooKassaWebhook, BodyThatIsNotAJsonObjectLeavesTheHandler) {
  for (const auto* body : {"not json", "[1]", R"({"object":null})", R"({"object":[1]})"}) {
    EXPECT_THROW(post(std::string(body)), std::exception) << body;
  }
}

TEST_F(YooKassaWebhook, PaymentThatIsNotSucceededAndPaidIs400WhateverTheEventSays) {
  for (const auto& [status, paid] :
       std::vector<std::pair<std::string, bool>>{{"pending", false},
                                                 {"succeeded", false},
                                                 {"waiting_for_capture", true},
                                                 {"canceled", false}}) {
    const auto id = payment({{"user_id", 42}}, "100.00", status, paid);
    EXPECT_EQ(post(json::object{{"event", "payment.succeeded"}, {"object", {{"id", id}}}}), 400u)
        << status;
    EXPECT_EQ(last_line(), "warning Платеж с ID " + id + " не завершён или не оплачен");
  }
  EXPECT_FALSE(account(42));
}

TEST_F(YooKassaWebhook, OnlyAPaymentWhosePaidIsTrueAndStatusIsTheTextSucceededIsCredited) {
  // Each edit leaves the payment looking paid to a lax reader.
  const std::vector<std::pair<std::string, std::function<void(json::object&)>>> cases = {
      {"paid 0", [](json::object& p) { p["paid"] = 0; }},
      {"paid 1", [](json::object& p) { p["paid"] = 1; }},
      {"paid empty text", [](json::object& p) { p["paid"] = ""; }},
      {"paid text true", [](json::object& p) { p["paid"] = "true"; }},
      {"no paid", [](json::object& p) { p.erase("paid"); }},
      {"no status", [](json::object& p) { p.erase("status"); }},
      {"status null", [](json::object& p) { p["status"] = nullptr; }},
      {"status not a text", [](json::object& p) { p["status"] = json::array{"succeeded"}; }},
  };
  for (const auto& [name, change] : cases) {
    const auto id = paid_payment();
    emulator.edit(id, change);
    EXPECT_EQ(post(json::object{{"object", {{"id", id}}}}), 400u) << name;
    EXPECT_EQ(last_line(), "warning Платеж с ID " + id + " не завершён или не оплачен") << name;
  }
  EXPECT_FALSE(account(42));
}

TEST_F(YooKassaWebhook, ALookupThatReturnsAnotherPaymentIdFailsAndCreditsNothing) {
  // An API that resolved another spelling of the id to this payment: the credit's key would
  // differ from the payment's own.
  const auto id = paid_payment();
  emulator.edit(id, [](json::object& p) { p["id"] = "another-spelling"; });
  EXPECT_EQ(post(json::object{{"object", {{"id", id}}}}), 500u);
  EXPECT_EQ(last_line(), "error Ошибка при проверке платежа: YooKassa GET /payments/" + id +
                             " answered a payment with another id (another-spelling)");
  EXPECT_FALSE(account(42));
}

TEST_F(YooKassaWebhook, APaymentCreditedBeforeWithAnotherUserOrAmountIsAConflict) {
  const auto id = paid_payment("42", "150.00");
  const auto body = json::object{{"object", {{"id", id}}}};
  EXPECT_EQ(post(body), 200u);
  for (const auto& [user, amount, says] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"43", "150.00", "150 ₽"}, {"42", "150.01", "150,01 ₽"}}) {
    emulator.edit(id, [&](json::object& p) {
      p["metadata"] = {{"user_id", user}};
      p["amount"] = {{"value", amount}, {"currency", "RUB"}};
    });
    EXPECT_EQ(post(body), 500u) << user << " " << amount;
    EXPECT_EQ(last_line(), "error Ошибка при проверке платежа: payment yookassa " + id +
                               " was credited before to user 42 with 150 ₽; this report says "
                               "user " +
                               user + " with " + says + ": not credited");
  }
  EXPECT_EQ(account(42)->balance, 150.0);
  EXPECT_FALSE(account(43));
  EXPECT_EQ(std::count_if(host.bot.events.begin(), host.bot.events.end(),
                          [](const std::string& e) { return e.starts_with("notify("); }),
            1);
}

TEST_F(YooKassaWebhook, ValueErrorsAre400AndOtherFailuresAre500) {
  struct Case {
    std::string id;
    unsigned status;
    std::string line_prefix;
  };
  const std::vector<Case> cases = {
      {paid_payment("abc"), 400, "error Ошибка конвертации user_id или amount: "},
      {paid_payment("42", "1,5"), 400, "error Ошибка конвертации user_id или amount: "},
      {paid_payment("42", "nan"), 400, "error Ошибка конвертации user_id или amount: "},
      {payment({{"order", 1}}, "150.00", "succeeded", true), 500,
       "error Ошибка при проверке платежа: the payment's metadata has no user_id"},
      {payment({{"user_id", nullptr}}, "150.00", "succeeded", true), 500,
       "error Ошибка при проверке платежа: the payment's metadata user_id is null"},
      {"2d1-unknown", 500, "error Ошибка при проверке платежа: YooKassa GET /payments/2d1-unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post(json::object{{"object", {{"id", c.id}}}}), c.status) << c.id;
    EXPECT_THAT(last_line(), testing::StartsWith(c.line_prefix)) << c.id;
  }
  EXPECT_FALSE(account(42));

  const auto no_value = paid_payment();
  emulator.edit(no_value, [](json::object& p) { p["amount"] = {{"value", nullptr}}; });
  EXPECT_EQ(post(json::object{{"object", {{"id", no_value}}}}), 500u);
  EXPECT_EQ(last_line(), "error Ошибка при проверке платежа: the payment's amount has no 'value'");

  const auto id = paid_payment();
  emulator.fail_next(1);
  EXPECT_EQ(post(json::object{{"object", {{"id", id}}}}), 500u);
  EXPECT_THAT(last_line(), HasSubstr("answered 500"));
}

TEST_F(YooKassaWebhook, IntegerUserIdIsUsedAsItIs) {
  EXPECT_EQ(post(json::object{{"object", {{"id", paid_payment(-100123, "10")}}}}), 200u);
  EXPECT_EQ(account(-100123)->balance, 10.0);
}

TEST_F(YooKassaWebhook, SameNotificationTwiceInSequenceOrAtOnceCreditsOnce) {
  const auto body = json::serialize(json::object{{"object", {{"id", paid_payment()}}}});
  EXPECT_EQ(post(body), 200u);
  EXPECT_EQ(post(body), 200u);

  const auto second = json::serialize(json::object{{"object", {{"id", paid_payment("42", "50")}}}});
  const auto handler = webhook();
  std::vector<unsigned> statuses;
  run(host.io, [&]() -> host::awaitable<void> {
    auto deliver = [&]() -> host::awaitable<void> {
      const host::http::Request request("POST", "/webhooks/yookassa", second);
      statuses.push_back((co_await handler(request)).status);
    };
    co_await (deliver() && deliver() && deliver());
  }());

  EXPECT_THAT(statuses, ElementsAre(200u, 200u, 200u));
  EXPECT_EQ(account(42)->balance, 200.0);
  EXPECT_EQ(account(42)->payments.size(), 2u);
  EXPECT_EQ(std::count_if(host.bot.events.begin(), host.bot.events.end(),
                          [](const std::string& e) { return e.starts_with("notify("); }),
            2);
}

TEST_F(YooKassaWebhook, FailedCreditLeavesNoRecordAndTheRetryCreditsOnce) {
  const auto body = json::serialize(json::object{{"object", {{"id", paid_payment()}}}});
  testing_support::exec_sql(host.db_path(),
                            "CREATE TRIGGER refuse BEFORE INSERT ON accounts "
                            "BEGIN SELECT RAISE(ABORT, 'disk quota exceeded'); END;");
  EXPECT_EQ(post(body), 500u);
  EXPECT_THAT(last_line(), testing::StartsWith("error Ошибка при проверке платежа: "));
  EXPECT_FALSE(account(42));

  testing_support::exec_sql(host.db_path(), "DROP TRIGGER refuse;");
  EXPECT_EQ(post(body), 200u);
  EXPECT_EQ(post(body), 200u);
  EXPECT_EQ(account(42)->balance, 150.0);
  EXPECT_EQ(account(42)->payments.size(), 1u);
}

TEST_F(YooKassaWebhook, SlowLookupDoesNotHoldTheEventLoop) {
  const auto id = paid_payment();
  emulator.set_find_delay(std::chrono::milliseconds(500));
  std::vector<std::string> finished;
  run(host.io, [&]() -> host::awaitable<void> {
    auto lookup = [&]() -> host::awaitable<void> {
      const host::http::Request request("POST", "/webhooks/yookassa",
                                        json::serialize(json::object{{"object", {{"id", id}}}}));
      co_await webhook()(request);
      finished.push_back("webhook");
    };
    // Another user's menu press, handled while the lookup waits.
    auto menu = [&]() -> host::awaitable<void> {
      host::bot::Update press{.update_id = 1,
                              .callback_query = host::bot::CallbackQuery{
                                  .id = "q",
                                  .from_user = {.id = 7, .first_name = "Bo"},
                                  .message = host::bot::Message{.message_id = 1, .chat = {.id = 7}},
                                  .data = "pay_yookassa"}};
      co_await host.dispatcher.process_update(std::move(press));
      finished.push_back("menu");
    };
    // Both start at once, the lookup first.
    co_await (lookup() && menu());
  }());
  EXPECT_THAT(finished, ElementsAre("menu", "webhook"));
}

TEST_F(YooKassaWebhook, TheSecretKeyIsNeverLogged) {
  post(json::object{{"object", {{"id", paid_payment()}}}});
  post(json::object{{"object", {{"id", "unknown"}}}});
  host.yookassa_configuration.secret_key = "wrong";
  post(json::object{{"object", {{"id", "other"}}}});
  const auto lines = host.log.captured();
  for (const auto& line : lines) {
    EXPECT_THAT(line, testing::Not(HasSubstr(kSecret)));
  }
  // The lines next to the secret were written: the lookups, the credit, the refusals.
  EXPECT_THAT(
      lines, testing::Contains(testing::StartsWith("info Проверка платежа через API Yookassa: {")));
  EXPECT_THAT(lines, testing::Contains("info Payment succeeded for user_id: 42, amount: 150.0"));
  EXPECT_THAT(lines, testing::Contains(
                         testing::AllOf(testing::StartsWith("error Ошибка при проверке платежа: "),
                                        HasSubstr("/payments/unknown answered 404"))));
  EXPECT_THAT(lines, testing::Contains(
                         testing::AllOf(testing::StartsWith("error Ошибка при проверке платежа: "),
                                        HasSubstr("/payments/other answered 401"))));
}

}  // namespace
