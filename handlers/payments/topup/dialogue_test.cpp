// Both modules loaded through the real loader, driven by updates through the real dispatcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "handlers/payments/testing/module_host.hpp"

namespace {
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ModuleHost;
using testing_support::options;
namespace bot = host::bot;
namespace json = boost::json;

// Loader names of the two modules. The first serves the YooKassa dialogue and the second the
// YooMoney one, as their webhook names in the first test show.
constexpr const char* kTavrix = "handlers.payments.tavrix";
constexpr const char* kMolvane = "handlers.payments.molvane";

bot::InlineKeyboardButton cb(std::string text, std::string data) {
  return {.text = std::move(text), .callback_data = std::move(data)};
}
bot::InlineKeyboardButton link(std::string text, std::string url) {
  return {.text = std::move(text), .url = std::move(url)};
}

// A YooKassa client that keeps every payment request and answers as told.
class RecordingPayment final : public host::yookassa::Payment {
 public:
  host::awaitable<host::yookassa::PaymentResponse> create(json::object request,
                                                          std::string key) override {
    // Recorded before the failure below, so `created` also counts requests that got no answer.
    created.emplace_back(std::move(request), std::move(key));
    if (unreachable) {
      throw std::runtime_error("connect to api.yookassa.ru:443 failed");
    }
    // Built from `answer` at the time of the call, so a test may change it between presses.
    co_return host::yookassa::PaymentResponse(answer);
  }
  host::awaitable<host::yookassa::PaymentResponse> find_one(std::string) override {
    throw std::logic_error("not used here");
  }

  // An answer that leads to an offer: pending, with a link to pay at. Tests replace or erase one
  // key to reach the failure branches.
  json::object answer{
      {"id", "2d1"},
      {"status", "pending"},
      {"confirmation",
       {{"type", "redirect"}, {"confirmation_url", "https://yoomoney.ru/checkout/2d1"}}}};
  bool unreachable = false;
  std::vector<std::pair<json::object, std::string>> created;
};

// Fixture with both the client and the host but nothing loaded, so a test can still change the
// config, options or answer before load_both(). `kassa` is declared first because the host keeps a
// plain pointer to it and is destroyed before it.
class Dialogue : public testing::Test {
 protected:
  Dialogue() { host.yookassa_payment = &kassa; }
  // The order fixes host.modules: index 0 is the YooKassa module, index 1 the YooMoney one.
  void load_both() { host.load({kTavrix, kMolvane}); }
  std::string state(const char* name) { return std::string("ReplenishBalanceState:") + name; }

  RecordingPayment kassa;
  ModuleHost host;
};

// Module load

TEST_F(Dialogue, EnableFlagsOffConfigureNothingAndLogNothingYetTheHandlersExist) {
  load_both();
  EXPECT_EQ(host.yookassa_configuration.account_id, "");
  EXPECT_THAT(host.log.captured(), testing::IsEmpty());
  host.press("pay_yookassa");
  // A menu is still sent with the flag off: the flag governs client setup, not the handlers.
  ASSERT_EQ(host.bot.sent.size(), 1u);
  EXPECT_EQ(host.bot.sent[0].text, "Выберите сумму пополнения:");
  for (const auto& module : host.modules) {
    EXPECT_EQ(module->http_handlers.size(), 1u);
    ASSERT_TRUE(module->states);
    EXPECT_EQ(module->states->states().size(), 3u);
  }
  EXPECT_THAT(host.modules[0]->states->states()[0].name(), state("choosing_amount_yookassa"));
  EXPECT_TRUE(host.modules[0]->http_handlers.contains("yookassa_webhook"));
  EXPECT_TRUE(host.modules[1]->http_handlers.contains("yoomoney_webhook"));
}

TEST_F(Dialogue, EnableFlagsOnConfigureTheClientAndLogTheAccountOnceAcrossRepeatedLoads) {
  host.config["YOOKASSA_ENABLE"] = true;
  host.config["YOOMONEY_ENABLE"] = true;
  load_both();
  // The loader hands back the module object it already has, so initialisation does not run again
  // and the log below keeps one line per module.
  EXPECT_EQ(host.loader().load(kTavrix), host.modules[0]);
  EXPECT_EQ(host.loader().load(kMolvane), host.modules[1]);
  // The shop id is the number 123456 in the config and must reach the client as text.
  EXPECT_EQ(host.yookassa_configuration.account_id, "123456");
  EXPECT_EQ(host.yookassa_configuration.secret_key, "test_SECRET_kassa");
  EXPECT_THAT(host.log.captured(),
              ElementsAre("debug Account ID: 123456", "debug Account ID: 777"));
}

TEST_F(Dialogue, AModuleRefusesASecondInitialisationIntoAnotherModuleObject) {
  host.config["YOOKASSA_ENABLE"] = true;
  host.config["YOOMONEY_ENABLE"] = true;
  load_both();
  // Past the loader's cache: the module's own entry point, called again.
  for (const char* file : {"handlers/payments/tavrix.so", "handlers/payments/molvane.so"}) {
    const auto path = host::default_modules_dir() / file;
    // RTLD_NOLOAD gives a handle only when the library is already in the process, so this is the
    // copy the loader initialised, with its static state, and not a fresh one.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << path;
    const auto entry =
        reinterpret_cast<host::ModuleEntryPoint>(dlsym(library, host::kModuleEntryPoint));
    ASSERT_NE(entry, nullptr);
    host::ModuleObject another;
    EXPECT_THAT([&] { entry(host.ns, another); },
                testing::ThrowsMessage<std::runtime_error>(HasSubstr("already initialised")))
        << file;
    // The refusal comes before the new object is given a router.
    EXPECT_EQ(another.router, nullptr);
    dlclose(library);  // drops only the reference taken here
  }
  EXPECT_THAT(host.log.captured(),
              ElementsAre("debug Account ID: 123456", "debug Account ID: 777"));
}

TEST_F(Dialogue, MissingSettingFailsThatModuleOnlyWhateverItsFlag) {
  for (const bool enabled : {false, true}) {
    // The second pass erases a key already gone, which does nothing; what changes is the flag. A
    // disabled provider still has to have its settings.
    host.config.erase("YOOMONEY_SECRET_KEY");
    host.config["YOOMONEY_ENABLE"] = enabled;
    // A separate loader is used for the expected failures, so build_namespace() must be called by
    // hand; load() would do it.
    host.build_namespace();
    host::Loader loader(host::default_modules_dir(), host.ns);
    EXPECT_THAT([&] { loader.load(kMolvane); },
                testing::ThrowsMessage<host::ImportError>(
                    HasSubstr("cannot import name 'YOOMONEY_SECRET_KEY' from 'config'")));
  }
  host.load({kTavrix});
  EXPECT_NE(host.modules[0]->router, nullptr);
}

// Routing of callback data and messages to the modules' handlers

TEST_F(Dialogue, CallbackDataAndStatesReachOnlyTheirHandlers) {
  load_both();
  // Expected number of replies for each press. `yookassa_amount500` has no bar, so no amount is
  // read from it; `yoomoney_amount_x|300` works because extra text between the prefix and the bar
  // is ignored. `pay`, the target of the menus' Back button, belongs to neither module.
  const std::vector<std::pair<std::string, std::size_t>> presses = {
      {"yookassa_amount|500", 1},
      {"yookassa_amount500", 0},
      {"yoomoney_amount500", 0},
      {"yoomoney_amount_x|300", 1},
      {"pay", 0},
      {"pay_yoomoney", 1},
  };
  for (const auto& [data, replies] : presses) {
    host.bot.sent.clear();
    host.press(data);
    EXPECT_EQ(host.bot.sent.size(), replies) << data;
  }

  // The presses above already made a YooKassa request; without clearing, the emptiness check below
  // would fail.
  kassa.created.clear();
  host.set_state(state("entering_custom_amount_yoomoney"));
  host.bot.sent.clear();
  host.type("300");
  ASSERT_EQ(host.bot.sent.size(), 1u);
  EXPECT_THAT(host.bot.sent[0].reply_markup->inline_keyboard[0][0].url.value(),
              HasSubstr("sum=300"));
  EXPECT_TRUE(kassa.created.empty()) << "the YooKassa module's handler did not run";

  host.set_state(state("waiting_for_payment_confirmation_yookassa"));
  host.bot.sent.clear();
  host.type("300");
  EXPECT_TRUE(host.bot.sent.empty());
}

// Top-up menu

struct KeyboardCase {
  // Becomes the suffix of the test's name, so it is limited to letters, digits and underscores and
  // must be unique.
  std::string name;
  json::value options;
  // Rows as the YooKassa menu shows them, without the custom amount and Back rows, which the test
  // appends.
  std::vector<std::vector<bot::InlineKeyboardButton>> amount_rows;
};

class MenuKeyboard : public Dialogue, public testing::WithParamInterface<KeyboardCase> {};

TEST_P(MenuKeyboard, PairsTheOptionsThenCustomAmountThenBack) {
  host.payment_options = GetParam().options;
  load_both();
  host.press("pay_yookassa");
  host.press("pay_yoomoney");
  ASSERT_EQ(host.bot.sent.size(), 2u);

  auto kassa_rows = GetParam().amount_rows;
  kassa_rows.push_back({cb(testing_support::kCustomSum, "enter_custom_amount_yookassa")});
  kassa_rows.push_back({cb(testing_support::kBack, "pay")});
  EXPECT_EQ(host.bot.sent[0].text, "Выберите сумму пополнения:");
  EXPECT_EQ(host.bot.sent[0].reply_markup->inline_keyboard, kassa_rows);

  // The same rows in the YooMoney menu, with its own prefix and trigger.
  auto money_rows = host.bot.sent[1].reply_markup->inline_keyboard;
  EXPECT_EQ(money_rows[money_rows.size() - 2][0].text, "💰 Ввести свою сумму");
  ASSERT_EQ(money_rows.size(), kassa_rows.size());
  // Leaves out the last two rows, custom amount and Back. Writing it as `r + 2 < size` avoids an
  // unsigned subtraction that would wrap for a keyboard of fewer than two rows.
  for (std::size_t r = 0; r + 2 < money_rows.size(); ++r) {
    for (std::size_t b = 0; b < money_rows[r].size(); ++b) {
      auto data = kassa_rows[r][b].callback_data.value();
      // Nine characters are the length of `yookassa_`: `yookassa_a` is cut to `a` and must appear
      // as `yoomoney_a` in the other menu.
      EXPECT_EQ(money_rows[r][b].callback_data, "yoomoney_" + data.substr(9));
    }
  }
  EXPECT_EQ(money_rows[money_rows.size() - 2][0].callback_data, "enter_custom_amount_yoomoney");
  EXPECT_EQ(money_rows.back()[0], cb("⬅️ Назад", "pay"));
  EXPECT_EQ(host.state_of(), state("choosing_amount_yoomoney"));
}

const auto o = [](const char* data) { return json::value(json::string(data)); };

// No options leave just the two fixed rows, an odd count leaves the last button alone in its row,
// and a number becomes callback data by its digits: 500 gives `yookassa_500`.
INSTANTIATE_TEST_SUITE_P(
    Options, MenuKeyboard,
    testing::Values(KeyboardCase{"none", options({}), {}},
                    KeyboardCase{"one",
                                 options({o("amount|100")}),
                                 {{cb("opt \"amount|100\"", "yookassa_amount|100")}}},
                    KeyboardCase{"three",
                                 options({o("a"), o("b"), o("c")}),
                                 {{cb("opt \"a\"", "yookassa_a"), cb("opt \"b\"", "yookassa_b")},
                                  {cb("opt \"c\"", "yookassa_c")}}},
                    KeyboardCase{"four_with_an_integer",
                                 options({o("a"), o("b"), o("c"), 500}),
                                 {{cb("opt \"a\"", "yookassa_a"), cb("opt \"b\"", "yookassa_b")},
                                  {cb("opt \"c\"", "yookassa_c"), cb("opt 500", "yookassa_500")}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Dialogue, AccountBootstrapCreatesARecordOnlyForAUserWithoutKeysAndAccountBeforeTheMenu) {
  load_both();
  host.press("pay_yookassa", 42);
  // User 42 has no keys and no account, so a zero-balance record is added before the menu goes
  // out. `session 1` is the id of this first update.
  EXPECT_THAT(host.bot.events,
              ElementsAre("get_key_count(42)", "check_connection_exists(42)",
                          "add_connection(42, 0E0, 0, session 1)", "send_message"));
  host.bot.events.clear();
  // The record made through the first provider's menu is found by the second, so nothing is added.
  host.press("pay_yoomoney", 42);
  EXPECT_THAT(host.bot.events,
              ElementsAre("get_key_count(42)", "check_connection_exists(42)", "send_message"));

  // A user with keys needs no account check: the key count alone ends the bootstrap, and no record
  // appears for user 7.
  testing_support::exec_sql(host.db_path(), "INSERT INTO keys (tg_id) VALUES (7), (7), (7);");
  host.bot.events.clear();
  host.press("pay_yookassa", 7);
  EXPECT_THAT(host.bot.events, ElementsAre("get_key_count(7)", "send_message"));
  EXPECT_FALSE(testing_support::run(host.io, host.store().check_connection_exists(7)));
}

TEST_F(Dialogue, StoreFailureInTheMenuSendsNothingAndKeepsTheState) {
  load_both();
  host.set_state(state("entering_custom_amount_yookassa"));
  // Makes the key count, the menu's first store call, fail. As the state is unchanged and nothing
  // is sent, both must come after the account bootstrap.
  testing_support::exec_sql(host.db_path(), "DROP TABLE keys;");
  host.press("pay_yookassa");
  EXPECT_TRUE(host.bot.sent.empty());
  EXPECT_EQ(host.state_of(), state("entering_custom_amount_yookassa"));
  // The exception reaches the dispatcher. set_state() takes no update id, hence number 1.
  EXPECT_THAT(host.log.captured().back(), HasSubstr("error Update 1 failed"));
}

// Custom amount prompt

TEST_F(Dialogue, PromptAsksForTheAmountWithOneBackButtonToTheSameProvidersMenu) {
  load_both();
  host.press("enter_custom_amount_yookassa");
  EXPECT_EQ(host.state_of(), state("entering_custom_amount_yookassa"));
  host.press("enter_custom_amount_yoomoney");
  EXPECT_EQ(host.state_of(), state("entering_custom_amount_yoomoney"));

  ASSERT_EQ(host.bot.sent.size(), 2u);
  for (const auto& sent : host.bot.sent) {
    EXPECT_EQ(sent.text, "Пожалуйста, введите сумму пополнения.");
  }
  // The YooKassa caption comes from the host's buttons, the YooMoney one is the module's own.
  // Unlike the menu's Back, which sends `pay`, this one returns to the provider's menu.
  EXPECT_EQ(host.bot.sent[0].reply_markup->inline_keyboard,
            (std::vector<std::vector<bot::InlineKeyboardButton>>{
                {cb(testing_support::kBack, "pay_yookassa")}}));
  EXPECT_EQ(host.bot.sent[1].reply_markup->inline_keyboard,
            (std::vector<std::vector<bot::InlineKeyboardButton>>{{cb("🔙 Назад", "pay_yoomoney")}}));
}

TEST_F(Dialogue, PromptThatCannotBeSentLeavesTheStateAlone) {
  load_both();
  // The state is still unset after the failed send, so the prompt goes out before the state
  // changes, the reverse of the amount handlers.
  host.bot.fail_sends = true;
  host.press("enter_custom_amount_yoomoney");
  EXPECT_EQ(host.state_of(), std::nullopt);
}

// Amount capture

TEST_F(Dialogue, PresetAmountsAreStoredAndOfferedOrEndSilently) {
  load_both();
  // nullopt stands for a press that ends with no reply. `99999999999999999999` has digits only but
  // exceeds 64 bits, so it is refused like `abc`.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"yoomoney_amount|300", 300},
      {"yoomoney_amount_x|300", 300},
      {"yoomoney_amount| +7 ", 7},
      {"yoomoney_amount|-100", -100},
      {"yoomoney_amount", std::nullopt},
      {"yoomoney_amount|500|7", std::nullopt},
      {"yoomoney_amount|abc", std::nullopt},
      {"yoomoney_amount|", std::nullopt},
      {"yoomoney_amount|99999999999999999999", std::nullopt},
  };
  for (const auto& [data, amount] : cases) {
    ModuleHost* h = &host;
    h->bot.sent.clear();
    h->press(data);
    if (amount) {
      ASSERT_EQ(h->bot.sent.size(), 1u) << data;
      EXPECT_EQ(h->bot.sent[0].text,
                "Вы выбрали пополнение на " + std::to_string(*amount) + " рублей.");
      EXPECT_EQ(h->data_of().at("amount"), *amount) << data;
      EXPECT_EQ(h->state_of(), state("waiting_for_payment_confirmation_yoomoney"));
    } else {
      EXPECT_TRUE(h->bot.sent.empty()) << data;
    }
  }
  // A conversion error that escaped the handler would have been logged by the dispatcher.
  EXPECT_THAT(host.log.captured(), testing::IsEmpty()) << "a silent end logs nothing either";
}

TEST_F(Dialogue, PresetPathInTheEnteringStateMovesToWaitingAndTheLaterWriteWins) {
  load_both();
  ASSERT_TRUE(host.data_of().empty());
  host.press("enter_custom_amount_yookassa");
  host.press("yookassa_amount|500");
  host.press("yookassa_amount|500");
  // Three presses make three requests, and the stored amount is overwritten by the last, 300.
  host.press("yookassa_amount|300");
  EXPECT_EQ(host.state_of(), state("waiting_for_payment_confirmation_yookassa"));
  EXPECT_EQ(host.data_of().at("amount"), 300);
  ASSERT_EQ(kassa.created.size(), 3u);
  host.bot.sent.clear();
  host.type("700");
  EXPECT_TRUE(host.bot.sent.empty()) << "a number typed afterwards reaches no handler";
}

TEST_F(Dialogue, TypedAmountsAreDigitsOnlyAndAboveZero) {
  load_both();
  const std::string invalid = "Некорректная сумма. Пожалуйста, введите сумму еще раз:";
  const std::string not_positive =
      "Сумма должна быть больше нуля. Пожалуйста, введите сумму еще раз:";
  // `0500` is stored as 500. The zeros are valid digits that fail the later check for a positive
  // amount. `²` is a digit in Unicode but not in ASCII, and the last entry passes the digit check
  // but overflows 64 bits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0500", "Вы выбрали пополнение на 500 рублей."},
      {"0", not_positive},
      {"000", not_positive},
      {"-5", invalid},
      {"5.5", invalid},
      {" 5", invalid},
      {"5 ", invalid},
      {"abc", invalid},
      {"", invalid},
      {"²", invalid},
      {"99999999999999999999", invalid},
  };
  for (const auto& [text, answer] : cases) {
    // Set again for each case, because an accepted amount has moved the dialogue to waiting.
    host.set_state(state("entering_custom_amount_yoomoney"));
    host.bot.sent.clear();
    const auto data_before = host.data_of();
    host.type(text);
    ASSERT_EQ(host.bot.sent.size(), 1u) << text;
    EXPECT_EQ(host.bot.sent[0].text, answer) << text;
    if (answer == invalid || answer == not_positive) {
      EXPECT_EQ(host.state_of(), state("entering_custom_amount_yoomoney")) << text;
      EXPECT_EQ(host.data_of(), data_before) << text;
    }
  }
  // The first case stored 500, and the refused ones after it must not have replaced it.
  EXPECT_EQ(host.data_of().at("amount"), 500);
}

TEST_F(Dialogue, MessageWithoutTextInTheEnteringStateIsLoggedAndChangesNothing) {
  load_both();
  host.set_state(state("entering_custom_amount_yookassa"));
  // Reading the absent text throws before anything is stored, and the dispatcher logs it.
  host.type(std::nullopt);
  EXPECT_TRUE(host.bot.sent.empty());
  EXPECT_EQ(host.state_of(), state("entering_custom_amount_yookassa"));
  EXPECT_THAT(host.log.captured(), ElementsAre(HasSubstr("error Update 1 failed")));
}

// YooMoney quick-pay offer

TEST_F(Dialogue, QuickPayLinkIsJoinedFromItsPartsUnencoded) {
  load_both();
  host.press("yoomoney_amount|300", 42);
  // The press above moved the dialogue to waiting, where typed text has no handler.
  host.set_state(state("entering_custom_amount_yoomoney"), 42);
  host.type("0300", 42);
  host.press("yoomoney_amount|300", -1001234);

  ASSERT_EQ(host.bot.sent.size(), 3u);
  // Everything up to the label, which is the chat id. The typed `0300` becomes the number 300
  // first, so both ways give the same `sum=300`.
  const std::string quickpay =
      "https://yoomoney.example/quickpay/confirm.xml?receiver=777&quickpay-form=shop&targets=&"
      "sum=300&paymentType=PC&comment=Пополнение баланса&label=";
  const auto keyboard = [&](const std::string& label) {
    return bot::InlineKeyboardMarkup{
        {{link("Пополнить", quickpay + label)}, {cb("⬅️ Назад", "pay")}}};
  };
  EXPECT_EQ(host.bot.sent[0].text, "Вы выбрали пополнение на 300 рублей.");
  EXPECT_EQ(host.bot.sent[0].reply_markup, keyboard("42"));
  EXPECT_EQ(host.bot.sent[1].reply_markup, keyboard("42")) << "typed and preset give one link";
  EXPECT_EQ(host.bot.sent[2].reply_markup, keyboard("-1001234"));
  EXPECT_EQ(host.bot.sent[2].chat_id, -1001234);
}

// YooKassa payment offer

TEST_F(Dialogue, YooKassaRequestHasItsKeysInOrderAndAFreshKeyPerCall) {
  load_both();
  host.press("yookassa_amount|500", 42);
  host.press("yookassa_amount|500", -100);
  ASSERT_EQ(kassa.created.size(), 2u);
  // Compared as text because equality of JSON objects ignores key order, while serialising keeps
  // the order of insertion.
  EXPECT_EQ(
      json::serialize(kassa.created[0].first),
      R"({"amount":{"value":"500","currency":"RUB"},)"
      R"("confirmation":{"type":"redirect","return_url":"https://t.me/test_bot"},)"
      R"("capture":true,"description":"Пополнение баланса",)"
      R"("receipt":{"customer":{"full_name":"Ann Lee","email":"42@receipts.example.org",)"
      R"("phone":"79000000000"},"items":[{"description":"Пополнение баланса","quantity":"1.00",)"
      R"("amount":{"value":"500","currency":"RUB"},"vat_code":1,"payment_subject":"payment",)"
      R"("payment_mode":"full_payment"}]},"metadata":{"user_id":42}})");
  const auto& group = kassa.created[1].first;
  EXPECT_EQ(group.at("receipt").at("customer").at("email"), "-100@receipts.example.org");
  EXPECT_EQ(group.at("metadata").at("user_id"), -100);

  const auto& key1 = kassa.created[0].second;
  const auto& key2 = kassa.created[1].second;
  EXPECT_NE(key1, key2);
  // The form of a random UUID: the third group starts with version 4, the fourth with 8, 9, a or b
  // for the variant.
  EXPECT_THAT(key1, testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  EXPECT_EQ(host.bot.sent[0].text, "Вы выбрали пополнение на 500 рублей.");
  EXPECT_EQ(
      host.bot.sent[0].reply_markup,
      (bot::InlineKeyboardMarkup{{{link(testing_support::kPay, "https://yoomoney.ru/checkout/2d1")},
                                  {cb(testing_support::kBack, "pay")}}}));
}

TEST_F(Dialogue, YooKassaStatusOtherThanPendingGetsTheErrorTextOnly) {
  load_both();
  // A status that is present but not the text "pending" is simply not "pending".
  for (const json::value& status : {json::value("canceled"), json::value(nullptr), json::value(1),
                                    json::value(json::array{"pending"})}) {
    kassa.answer["status"] = status;
    host.bot.sent.clear();
    host.press("yookassa_amount|500");
    ASSERT_EQ(host.bot.sent.size(), 1u) << status;
    EXPECT_EQ(host.bot.sent[0].text, "Ошибка при создании платежа.");
    EXPECT_EQ(host.bot.sent[0].reply_markup, std::nullopt);
    EXPECT_EQ(host.state_of(), state("waiting_for_payment_confirmation_yookassa"));
  }
  EXPECT_THAT(host.log.captured(), testing::IsEmpty());
}

TEST_F(Dialogue, YooKassaResultWithoutAStatusFailsTheCallOnBothPaths) {
  kassa.answer.erase("status");
  load_both();
  host.press("yookassa_amount|500");
  EXPECT_TRUE(host.bot.sent.empty()) << "the preset path leaves the failure to the host";
  EXPECT_THAT(host.log.captured(), ElementsAre(testing::StartsWith("error Update 1 failed: ")));

  host.set_state(state("entering_custom_amount_yookassa"));
  host.type("500");
  ASSERT_EQ(host.bot.sent.size(), 1u);
  EXPECT_EQ(host.bot.sent[0].text, "Произошла ошибка при создании платежа.");
  EXPECT_THAT(host.log.captured().back(),
              testing::StartsWith("error Ошибка при создании платежа: "));
}

TEST_F(Dialogue, UnreachableYooKassaIsSilentOnThePresetPathAndAnsweredOnTheTypedPath) {
  kassa.unreachable = true;
  load_both();
  // A button press has no guard, so the exception goes to the dispatcher and the user sees
  // nothing.
  host.press("yookassa_amount|500");
  EXPECT_TRUE(host.bot.sent.empty());
  EXPECT_THAT(host.log.captured(),
              ElementsAre("error Update 1 failed: connect to api.yookassa.ru:443 failed"));

  host.set_state(state("entering_custom_amount_yookassa"));
  host.type("500");
  ASSERT_EQ(host.bot.sent.size(), 1u);
  EXPECT_EQ(host.bot.sent[0].text, "Произошла ошибка при создании платежа.");
  // The guard caught the exception, so the last line is its own prefix plus the error text and not
  // a dispatcher line for update 2.
  EXPECT_EQ(host.log.captured().back(),
            "error Ошибка при создании платежа: connect to api.yookassa.ru:443 failed");
  EXPECT_EQ(host.state_of(), state("waiting_for_payment_confirmation_yookassa"));
  EXPECT_EQ(host.data_of().at("amount"), 500);
}

TEST_F(Dialogue, YooKassaResultWithoutItsConfirmationOnTheTypedPathIsAnsweredByTheGuard) {
  // The status is still `pending`, so the module goes on to read the link and fails inside the
  // guarded step.
  kassa.answer.erase("confirmation");
  load_both();
  host.set_state(state("entering_custom_amount_yookassa"));
  host.type("500");
  ASSERT_EQ(host.bot.sent.size(), 1u);
  EXPECT_EQ(host.bot.sent[0].text, "Произошла ошибка при создании платежа.");
  EXPECT_THAT(host.log.captured().back(), HasSubstr("error Ошибка при создании платежа: "));
}

TEST_F(Dialogue, YooKassaOfferThatCannotBeSentOnTheTypedPathIsAnsweredByTheGuard) {
  load_both();
  host.set_state(state("entering_custom_amount_yookassa"));
  // One failure hits the offer; the guard's answer is the next send and gets through.
  host.bot.fail_next_sends = 1;
  host.type("500");
  ASSERT_EQ(host.bot.sent.size(), 1u);
  EXPECT_EQ(host.bot.sent[0].text, "Произошла ошибка при создании платежа.");
  EXPECT_EQ(kassa.created.size(), 1u) << "the payment exists although the offer was not sent";
  EXPECT_EQ(host.log.captured().back(),
            "error Ошибка при создании платежа: Telegram refused the message");
}

TEST_F(Dialogue, GuardWhoseOwnAnswerCannotBeSentPassesTheFailureToTheHost) {
  load_both();
  host.set_state(state("entering_custom_amount_yookassa"));
  // Now the guard's answer fails as well. Its log line is written first, then the second exception
  // leaves the handler, which is why two lines are expected in that order.
  host.bot.fail_sends = true;
  host.type("500");
  EXPECT_TRUE(host.bot.sent.empty());
  const auto lines = host.log.captured();
  // Stops the test before `size() - 2` could wrap.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "error Ошибка при создании платежа: Telegram refused the message");
  EXPECT_EQ(lines.back(), "error Update 1 failed: Telegram refused the message");
}

}  // namespace
