// The YooMoney notification webhook, loaded through the real loader, crediting the real SQLite
// store on a temporary file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "handlers/payments/testing/module_host.hpp"

namespace {
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::run;
using namespace boost::asio::experimental::awaitable_operators;
namespace json = boost::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kSecret = "01234567890ABCDEF01234567890";

// The test's own SHA-1, apart from the module's.
std::string sha1(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

std::string form(const Fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += body.empty() ? "" : "&";
    body += name + "=";
    for (const unsigned char c : value) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        body += static_cast<char>(c);
      } else {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        body += escaped;
      }
    }
  }
  return body;
}

std::optional<std::string> field(const Fields& fields, const std::string& name) {
  for (const auto& [n, v] : fields) {
    if (n == name) {
      return v;
    }
  }
  return std::nullopt;
}

// A notification signed by the published rule with the given secret.
Fields signed_notification(Fields fields, const std::string& secret = kSecret) {
  std::string text;
  for (const auto* name : {"notification_type", "operation_id", "amount", "currency", "datetime",
                           "sender", "codepro"}) {
    text += field(fields, name).value_or("None") + "&";
  }
  text += secret + "&" + field(fields, "label").value_or("None");
  fields.emplace_back("sha1_hash", sha1(text));
  return fields;
}

Fields notification(std::string label = "42", std::string operation_id = "904035776918098009") {
  return {{"notification_type", "p2p-incoming"},
          {"operation_id", std::move(operation_id)},
          {"amount", "98.00"},
          {"withdraw_amount", "100.00"},
          {"currency", "643"},
          {"datetime", "2014-04-28T16:31:28Z"},
          {"sender", "41003188981230"},
          {"codepro", "false"},
          {"label", std::move(label)}};
}

Fields with(Fields fields, const std::string& name, const std::string& value) {
  for (auto& [n, v] : fields) {
    if (n == name) {
      v = value;
    }
  }
  return fields;
}

class YooMoneyWebhook : public testing::Test {
 protected:
  YooMoneyWebhook() {
    host.config["YOOMONEY_ENABLE"] = true;
    host.load({"handlers.payments.molvane"});
    host.log.capture();
  }

  host::HttpHandler webhook() { return host.modules[0]->http_handlers.at("yoomoney_webhook"); }
  unsigned post(const std::string& body) {
    return run(host.io, webhook()(host::http::Request("POST", "/webhooks/yoomoney", body))).status;
  }
  unsigned post(const Fields& fields) { return post(form(fields)); }
  std::optional<host::store::Account> account(std::int64_t id) {
    return run(host.io, host.store().get_account(id));
  }

  testing_support::ModuleHost host;
};

TEST_F(YooMoneyWebhook, PublishedVectorMatchesSoOnlyItsLabelIsRefused) {
  // Hashes from the provider's documentation and from sha1sum, not from the code under test.
  const Fields published = {{"notification_type", "p2p-incoming"},
                            {"operation_id", "1234567"},
                            {"amount", "300.00"},
                            {"withdraw_amount", "300.00"},
                            {"currency", "643"},
                            {"datetime", "2011-07-01T09:00:00.000+04:00"},
                            {"sender", "41001XXXXXXXX"},
                            {"codepro", "false"}};
  auto with_label = published;
  with_label.emplace_back("label", "YM.label.12345");
  with_label.emplace_back("sha1_hash", "a2ee4a9195f4a90e893cff4f62eeba0b662321f9");
  EXPECT_EQ(post(with_label), 400u);
  EXPECT_THAT(host.log.captured().back(),
              testing::StartsWith("error Ошибка конвертации user_id или amount: "));

  auto for_user = published;
  for_user.emplace_back("label", "42");
  for_user.emplace_back("sha1_hash", "f1b7957f72e33835d5b953bea6f1630c63480f79");
  EXPECT_EQ(post(for_user), 200u);
  EXPECT_EQ(account(42)->balance, 300.0);
}

TEST_F(YooMoneyWebhook, CreditsTheWithdrawAmountThenNotifiesInThatOrder) {
  EXPECT_EQ(post(signed_notification(notification())), 200u);
  EXPECT_THAT(host.bot.events, ElementsAre("credit_payment(42, 1E2, yoomoney, 904035776918098009)",
                                           "notify(42, 1E2)"));
  EXPECT_THAT(host.log.captured(),
              testing::Contains("debug Payment succeeded for user_id: 42, amount: 100.0"));
  const auto a = account(42);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->balance, 100.0) << "withdraw_amount, not amount, is credited";
  ASSERT_EQ(a->payments.size(), 1u);
  EXPECT_EQ(a->payments[0].provider, "yoomoney");
  EXPECT_EQ(a->payments[0].provider_payment_id, "904035776918098009");
}

TEST_F(YooMoneyWebhook, AnyChangeToASignedParameterOrTheSecretFailsTheCheck) {
  const auto good = signed_notification(notification());
  std::vector<Fields> forged;
  for (const auto* name : {"notification_type", "operation_id", "amount", "currency", "datetime",
                           "sender", "codepro", "label"}) {
    forged.push_back(with(good, name, field(good, name).value() + "1"));
  }
  forged.push_back(signed_notification(notification(), "another secret"));
  auto upper = good;
  auto& hash = upper.back().second;
  std::transform(hash.begin(), hash.end(), hash.begin(), ::toupper);
  forged.push_back(upper);
  forged.push_back(with(good, "sha1_hash", ""));
  forged.push_back(Fields(good.begin(), good.end() - 1));  // no sha1_hash

  for (const auto& fields : forged) {
    EXPECT_EQ(post(fields), 400u) << form(fields);
    EXPECT_EQ(host.log.captured().back(), "error Проверка хэша не пройдена");
  }
  EXPECT_FALSE(account(42)) << "nothing is credited on a forged notification";
  EXPECT_EQ(post(std::string()), 400u) << "no fields at all";
  EXPECT_EQ(host.log.captured().back(), "error Проверка хэша не пройдена");
}

TEST_F(YooMoneyWebhook, AbsentCodeproStandsAsNoneInTheHash) {
  auto fields = notification();
  fields.erase(fields.begin() + 7);  // codepro
  ASSERT_FALSE(field(fields, "codepro"));
  EXPECT_EQ(post(signed_notification(fields)), 200u);
}

TEST_F(YooMoneyWebhook, ValuesThatAreNotNumbersAre400AndAbsentLabelLeavesTheHandler) {
  for (const auto& [label, amount] : std::vector<std::pair<std::string, std::string>>{
           {"", "100.00"}, {"abc", "100.00"}, {"42", "inf"}, {"42", "nan"}, {"42", "1,5"}}) {
    EXPECT_EQ(post(signed_notification(
                  with(with(notification(), "label", label), "withdraw_amount", amount))),
              400u)
        << label << " " << amount;
    EXPECT_THAT(host.log.captured().back(),
                testing::StartsWith("error Ошибка конвертации user_id или amount: "));
  }
  EXPECT_FALSE(account(42));
  EXPECT_TRUE(host.bot.events.empty());

  // An absent field fails the request for the host, with words rather than a library's text.
  auto no_label = notification();
  no_label.pop_back();
  EXPECT_THAT([&] { post(signed_notification(no_label)); },
              testing::ThrowsMessage<std::invalid_argument>(testing::HasSubstr("no label field")));
  EXPECT_THROW(post(std::string("a=%zz")), std::invalid_argument) << "a body that is not a form";
}

TEST_F(YooMoneyWebhook, SameOperationTwiceInSequenceOrAtOnceCreditsOnce) {
  const auto body = form(signed_notification(notification("42", "op-1")));
  EXPECT_EQ(post(body), 200u);
  EXPECT_EQ(post(body), 200u);

  // Three deliveries of another operation in flight together.
  const auto concurrent = form(signed_notification(notification("42", "op-2")));
  std::vector<unsigned> statuses;
  const auto handler = webhook();
  run(host.io, [&]() -> host::awaitable<void> {
    auto deliver = [&]() -> host::awaitable<void> {
      const host::http::Request request("POST", "/webhooks/yoomoney", concurrent);
      statuses.push_back((co_await handler(request)).status);
    };
    co_await (deliver() && deliver() && deliver());
  });

  EXPECT_THAT(statuses, ElementsAre(200u, 200u, 200u));
  EXPECT_EQ(account(42)->balance, 200.0);
  EXPECT_EQ(account(42)->payments.size(), 2u);
  EXPECT_EQ(std::count(host.bot.events.begin(), host.bot.events.end(), "notify(42, 1E2)"), 2)
      << "one success message per operation";
}

TEST_F(YooMoneyWebhook, AnOperationCreditedBeforeWithAnotherUserOrAmountIsAConflict) {
  EXPECT_EQ(post(signed_notification(notification("42", "op-1"))), 200u);
  const std::vector<std::pair<Fields, std::string>> conflicting = {
      {notification("43", "op-1"), "user 43 with 100 ₽"},
      {with(notification("42", "op-1"), "withdraw_amount", "100.50"), "user 42 with 100,50 ₽"},
  };
  for (const auto& [fields, says] : conflicting) {
    try {
      post(signed_notification(fields));
      ADD_FAILURE() << "a conflicting duplicate was answered: " << says;
    } catch (const host::store::CreditConflict& e) {
      // It leaves the handler, so the host answers 500 and logs this text.
      EXPECT_EQ(std::string(e.what()),
                "payment yoomoney op-1 was credited before to user 42 with 100 ₽; this report "
                "says " +
                    says + ": not credited");
    }
  }
  EXPECT_EQ(account(42)->balance, 100.0);
  EXPECT_FALSE(account(43));
  EXPECT_EQ(std::count(host.bot.events.begin(), host.bot.events.end(), "notify(42, 1E2)"), 1);
}

TEST_F(YooMoneyWebhook, ASignedNotificationWithAnEmptyOperationIdIsNotCredited) {
  EXPECT_THROW(post(signed_notification(notification("42", ""))), std::invalid_argument);
  auto without = notification();
  without.erase(without.begin() + 1);  // operation_id
  EXPECT_THROW(post(signed_notification(without)), std::invalid_argument);
  EXPECT_FALSE(account(42));
}

TEST_F(YooMoneyWebhook, ATransferNotAcceptedYetIsAnswered200AndCreditedOnlyOnceAccepted) {
  auto held = notification("42", "op-held");
  held.emplace_back("unaccepted", "true");
  EXPECT_EQ(post(signed_notification(held)), 200u);
  EXPECT_EQ(host.log.captured().back(),
            "warning YooMoney transfer op-held (label 42, amount 100.00) is not accepted by the "
            "wallet yet: not credited; credit it by hand once it is accepted");
  EXPECT_FALSE(account(42));
  EXPECT_TRUE(host.bot.events.empty());

  // The label and amount are converted first: one that is not a number is refused as such.
  for (const char* label : {"", "abc"}) {
    auto unreadable = notification(label, "op-unreadable");
    unreadable.emplace_back("unaccepted", "true");
    EXPECT_EQ(post(signed_notification(unreadable)), 400u) << label;
    EXPECT_THAT(host.log.captured().back(),
                testing::StartsWith("error Ошибка конвертации user_id или amount: "));
  }

  auto accepted = notification("42", "op-held");
  accepted.emplace_back("unaccepted", "false");
  EXPECT_EQ(post(signed_notification(accepted)), 200u);
  EXPECT_EQ(account(42)->balance, 100.0);
}

TEST_F(YooMoneyWebhook, FailedCreditLeavesNoRecordAndTheRetryCreditsOnce) {
  testing_support::exec_sql(host.db_path(),
                            "CREATE TRIGGER refuse BEFORE INSERT ON accounts "
                            "BEGIN SELECT RAISE(ABORT, 'disk quota exceeded'); END;");
  const auto body = form(signed_notification(notification()));
  EXPECT_THROW(post(body), std::exception)
      << "the failure leaves the handler: the host answers 500";
  EXPECT_FALSE(account(42));
  const auto none = run(host.io, host.store().get_account(42));
  EXPECT_FALSE(none);

  testing_support::exec_sql(host.db_path(), "DROP TRIGGER refuse;");
  EXPECT_EQ(post(body), 200u);
  EXPECT_EQ(post(body), 200u);
  EXPECT_EQ(account(42)->balance, 100.0);
  EXPECT_EQ(account(42)->payments.size(), 1u);
}

TEST_F(YooMoneyWebhook, TheSecretIsNeverLogged) {
  post(signed_notification(notification()));
  post(signed_notification(notification(), "wrong"));
  for (const auto& line : host.log.captured()) {
    EXPECT_THAT(line, testing::Not(HasSubstr(kSecret)));
  }
  EXPECT_THAT(host.log.captured(),
              testing::Contains(testing::StartsWith("debug Webhook event received: {\"")));
}

}  // namespace
