// The Stars module loaded through the real loader, driven by Telegram's updates through the real
// dispatcher, crediting and refunding in the real SQLite store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers/payments/stars/payload.hpp"
#include "handlers/payments/testing/module_host.hpp"

namespace {
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ModuleHost;
using testing_support::run;
namespace bot = host::bot;
namespace store = host::store;

constexpr const char* kStars = "handlers.payments.stars";

bot::User ann(std::int64_t id = 42) {
  return {.id = id, .first_name = "Ann"};
}

class StarsModule : public testing::Test {
 protected:
  void load(bool enabled = true) {
    host.config["STARS_ENABLE"] = enabled;
    host.load({kStars});
  }

  // The user chose `amount` on the module's menu: the invoice it sent.
  bot::Invoice invoice_for(std::int64_t amount, std::int64_t chat = 42) {
    host.press("stars_amount|" + std::to_string(amount), chat);
    return host.bot.invoices.at(host.bot.invoices.size() - 1).invoice;
  }

  testing_support::PreCheckoutAnswer checkout(const bot::Invoice& invoice, std::int64_t payer = 42,
                                              std::optional<std::int64_t> total = std::nullopt) {
    host.deliver({.pre_checkout_query = bot::PreCheckoutQuery{
                      .id = "pcq" + std::to_string(++queries_),
                      .from_user = ann(payer),
                      .currency = invoice.currency,
                      .total_amount = total.value_or(invoice.prices.at(0).amount),
                      .invoice_payload = invoice.payload}});
    return host.bot.pre_checkout_answers.back();
  }

  bot::Message service_message(std::int64_t payer) {
    return {.message_id = 9, .chat = {.id = payer}, .from_user = ann(payer)};
  }
  void paid(const bot::Invoice& invoice, const std::string& charge, std::int64_t payer = 42) {
    auto message = service_message(payer);
    message.successful_payment = bot::SuccessfulPayment{.currency = invoice.currency,
                                                        .total_amount = invoice.prices.at(0).amount,
                                                        .invoice_payload = invoice.payload,
                                                        .telegram_payment_charge_id = charge};
    host.deliver({.message = message});
  }
  void refunded(const bot::Invoice& invoice, const std::string& charge) {
    auto message = service_message(42);
    message.refunded_payment = bot::RefundedPayment{.currency = invoice.currency,
                                                    .total_amount = invoice.prices.at(0).amount,
                                                    .invoice_payload = invoice.payload,
                                                    .telegram_payment_charge_id = charge};
    host.deliver({.message = message});
  }

  double balance(std::int64_t user = 42) {
    return run(host.io, host.store().get_balance(user)).value_or(0.0);
  }
  std::vector<std::string> queued_texts() {
    std::vector<std::string> texts;
    for (const auto& message :
         run(host.io, host.store().claim_messages(100, std::chrono::milliseconds(1)))) {
      texts.push_back(message.text);
    }
    return texts;
  }
  const host::ProviderRecord& record() { return *host.modules.at(0)->provider; }

  ModuleHost host;
  int queries_ = 0;
};

TEST_F(StarsModule, TheMenuPricesEachAmountInStarsAndAnAmountSendsItsInvoice) {
  load();
  host.press("pay_stars");
  ASSERT_EQ(host.bot.sent.size(), 1u);
  EXPECT_EQ(host.bot.sent[0].text, "Выберите сумму пополнения:");
  const auto& rows = host.bot.sent[0].reply_markup->inline_keyboard;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0].text, R"(opt "amount|100" · 56 ⭐)");
  EXPECT_EQ(rows[0][0].callback_data, "stars_amount|100");
  EXPECT_EQ(rows[1][1].text, R"(opt "amount|1000" · 556 ⭐)");
  EXPECT_EQ(rows[2][0].callback_data, "enter_custom_amount_stars");
  EXPECT_EQ(rows[3][0].callback_data, "pay");

  const auto invoice = invoice_for(100);
  EXPECT_EQ(invoice.currency, "XTR");
  EXPECT_FALSE(invoice.provider_token) << "Stars take no provider token";
  ASSERT_EQ(invoice.prices.size(), 1u);
  EXPECT_EQ(invoice.prices[0].amount, 56);
  EXPECT_EQ(
      invoice.description,
      "Пополнение баланса на 100 ₽: 56 ⭐ по курсу 1,80 ₽ за "
      "звезду.");
  EXPECT_EQ(invoice.start_parameter, "topup");
  ASSERT_TRUE(invoice.reply_markup);
  EXPECT_TRUE(invoice.reply_markup->inline_keyboard.at(0).at(0).pay) << "the Pay button first";
  const auto order = stars::read(invoice.payload);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->user_id, 42);
  EXPECT_EQ(order->roubles, 100);
  EXPECT_EQ(order->stars, 56);
  EXPECT_EQ(host.state_of(), "ReplenishBalanceState:waiting_for_payment_confirmation_stars");

  // A typed amount goes the same way; one too large to price is answered, not thrown.
  host.press("enter_custom_amount_stars");
  host.type("250");
  EXPECT_EQ(host.bot.invoices.back().invoice.prices[0].amount, 139);
  host.press("enter_custom_amount_stars");
  host.type("9223372036854775807");
  EXPECT_EQ(host.bot.invoices.size(), 2u);
  EXPECT_EQ(host.bot.sent.back().text, "Не удалось выставить счёт. Попробуйте позже.");
  EXPECT_THAT(host.log.captured(), testing::Contains(HasSubstr("Ошибка при выставлении счёта: ")));
}

TEST_F(StarsModule, APreCheckoutQueryIsTakenOnlyForWhatTheModuleIssued) {
  load();
  const auto invoice = invoice_for(300);
  const auto taken = checkout(invoice);
  EXPECT_TRUE(taken.ok);
  EXPECT_EQ(taken.error_message, std::nullopt);

  const auto short_paid = checkout(invoice, 42, invoice.prices[0].amount - 1);
  EXPECT_FALSE(short_paid.ok);
  EXPECT_EQ(short_paid.error_message,
            "Сумма не совпадает со счётом. Откройте /start и пополните баланс заново.");
  const auto someone_else = checkout(invoice, 43);
  EXPECT_FALSE(someone_else.ok);
  EXPECT_THAT(*someone_else.error_message, HasSubstr("другому пользователю"));
  EXPECT_THAT(host.log.captured(),
              testing::Contains(testing::AllOf(HasSubstr("warning Pre-checkout query pcq2"),
                                               HasSubstr("declined: Сумма не совпадает"))));
}

TEST_F(StarsModule, ADisabledModuleDeclinesEveryPayment) {
  load(false);
  const auto invoice = invoice_for(100);
  const auto answer = checkout(invoice);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error_message,
            "Оплата звёздами сейчас недоступна. Выберите другой способ пополнения.");
  EXPECT_FALSE(record().operations.refund == nullptr) << "refunds stay possible";
}

TEST_F(StarsModule, APaymentIsCreditedOnceHoweverOftenItIsDelivered) {
  load();
  const auto invoice = invoice_for(500);
  host.bot.events.clear();
  paid(invoice, "charge-1");
  paid(invoice, "charge-1");  // Telegram sends the update again
  EXPECT_EQ(balance(), 500.0);
  EXPECT_THAT(host.bot.events,
              ElementsAre("credit_payment(42, 5E2, stars, charge-1)", "notify(42, 5E2)",
                          "credit_payment(42, 5E2, stars, charge-1)"));
  const auto account = run(host.io, host.store().get_account(42));
  ASSERT_EQ(account->payments.size(), 1u);
  EXPECT_EQ(account->payments[0].provider_payment_id, "charge-1");

  // Even in the middle of typing an amount for another provider, a payment is a payment.
  host.set_state("ReplenishBalanceState:entering_custom_amount_stars");
  paid(invoice_for(100), "charge-2");
  EXPECT_EQ(balance(), 600.0);
}

TEST_F(StarsModule, APaymentThatDoesNotMatchItsInvoiceGoesToTheOperator) {
  load();
  const auto invoice = invoice_for(100);
  paid(invoice, "charge-x", 43);  // paid by someone the invoice was not issued to
  EXPECT_EQ(balance(42), 0.0);
  EXPECT_EQ(balance(43), 0.0);
  EXPECT_THAT(host.bot.sent.back().text, HasSubstr("/paysupport"));
  EXPECT_THAT(host.log.captured(),
              testing::Contains(testing::AllOf(
                  HasSubstr("error Stars payment charge-x of user 43"),
                  HasSubstr("topup-bot refund --provider stars --payment-id charge-x"))));
}

TEST_F(StarsModule, ARefundTelegramReportsIsDebitedOnceWithTheUsersMessage) {
  load();
  const auto invoice = invoice_for(100);
  paid(invoice, "charge-1");
  run(host.io, host.store().update_balance(42, -30.0));  // spent on a key
  queued_texts();  // the credit's own message is not this test's
  host.bot.events.clear();

  refunded(invoice, "charge-1");
  refunded(invoice, "charge-1");
  EXPECT_EQ(balance(), -30.0) << "a balance may go below zero";
  EXPECT_THAT(queued_texts(), ElementsAre("Оплата звёздами возвращена: с баланса списано 100 "
                                          "₽."));
  const auto found = run(host.io, host.store().find_refund("stars", "charge-1"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->reason, "refunded in Telegram");

  // A refund of a charge that was never credited takes nothing.
  refunded(invoice, "charge-unknown");
  EXPECT_EQ(balance(), -30.0);
  EXPECT_EQ(run(host.io, host.store().find_refund("stars", "charge-unknown")), std::nullopt);
  EXPECT_THAT(host.bot.events,
              ElementsAre("refund_payment(stars, charge-1)", "refund_payment(stars, charge-1)",
                          "refund_payment(stars, charge-unknown)"));
}

TEST_F(StarsModule, TheOperatorsRefundGivesTheStarsBackThenDebitsOnce) {
  load();
  paid(invoice_for(300), "charge-1");
  const auto payment = *run(host.io, host.store().find_payment("stars", "charge-1"));
  host.bot.events.clear();

  const auto first = run(host.io, record().operations.refund(payment, "support #4"));
  EXPECT_EQ(first.outcome, store::RefundOutcome::refunded);
  EXPECT_EQ(first.balance, 0.0);
  ASSERT_EQ(host.bot.refunds.size(), 1u);
  EXPECT_EQ(host.bot.refunds[0].user_id, 42);
  EXPECT_EQ(host.bot.refunds[0].charge_id, "charge-1");
  EXPECT_THAT(host.bot.events,
              ElementsAre("refund_star_payment", "refund_payment(stars, charge-1)"))
      << "Telegram first: nothing is debited for Stars that were not given back";

  // Refunded elsewhere meanwhile: Telegram says so, and the refund is recorded, once.
  host.bot.refuse_refunds = "Telegram refundStarPayment: 400 Bad Request: CHARGE_ALREADY_REFUNDED";
  const auto again = run(host.io, record().operations.refund(payment, "support #4"));
  EXPECT_EQ(again.outcome, store::RefundOutcome::duplicate);
  EXPECT_EQ(balance(), 0.0);

  // Any other refusal debits nothing.
  paid(invoice_for(100), "charge-2");
  host.bot.refuse_refunds = "Telegram refundStarPayment: 400 Bad Request: CHARGE_ID_INVALID";
  const auto other = *run(host.io, host.store().find_payment("stars", "charge-2"));
  EXPECT_THROW(run(host.io, record().operations.refund(other, "x")), std::runtime_error);
  EXPECT_EQ(balance(), 100.0);
  EXPECT_EQ(run(host.io, host.store().find_refund("stars", "charge-2")), std::nullopt);
}

TEST_F(StarsModule, ReconciliationCreditsThePaidInvoicesTheStoreLacks) {
  load();
  const auto payment = [](std::string id, std::int64_t user, std::int64_t roubles,
                          std::int64_t stars, std::int64_t date) {
    return bot::StarTransaction{
        .id = std::move(id),
        .amount = stars,
        .date = date,
        .source = bot::TransactionPartner{
            .type = "user",
            .transaction_type = "invoice_payment",
            .user_id = user,
            .invoice_payload = stars::issue(
                {.user_id = user, .roubles = roubles, .stars = stars, .issued = date})}};
  };
  paid(invoice_for(100), "credited");
  auto& listed = host.bot.transactions;
  listed.push_back(payment("before-since", 42, 100, 56, 1'000));
  listed.push_back(payment("missing", 42, 300, 167, 2'000'000'000));
  listed.push_back(payment("refunded", 42, 100, 56, 2'000'000'001));
  listed.push_back(
      bot::StarTransaction{.id = "refunded",
                           .amount = 56,
                           .date = 2'000'000'002,
                           .receiver = bot::TransactionPartner{.type = "user", .user_id = 42}});
  auto credited = payment("credited", 42, 100, 56, 2'000'000'003);
  listed.push_back(credited);
  auto tampered = payment("tampered", 42, 1000, 5, 2'000'000'004);
  tampered.amount = 1;
  listed.push_back(tampered);
  auto foreign = payment("foreign", 42, 100, 56, 2'000'000'005);
  foreign.source->invoice_payload = "other-bot:1";
  listed.push_back(foreign);
  for (int i = 0; i < 150; ++i) {  // more than a page
    listed.push_back(
        bot::StarTransaction{.id = "ad-" + std::to_string(i),
                             .amount = 1,
                             .date = 2'000'000'010,
                             .receiver = bot::TransactionPartner{.type = "telegram_ads"}});
  }
  listed.push_back(payment("last-page", 7, 500, 278, 2'000'000'020));

  const host::ReconcileRequest dry{.since = host::UtcTime(std::chrono::seconds(1'999'999'999))};
  const auto report = run(host.io, record().operations.reconcile(dry));
  EXPECT_EQ(report.listed_what, "paid invoices");
  EXPECT_EQ(report.listed, 5u);
  ASSERT_EQ(report.missing.size(), 2u);
  EXPECT_EQ(report.missing[0].payment.provider_payment_id, "missing");
  EXPECT_EQ(report.missing[0].payment.amount, 300.0);
  EXPECT_EQ(report.missing[1].payment.user_id, 7);
  EXPECT_FALSE(report.missing[0].credited);
  EXPECT_THAT(report.problems, ElementsAre(HasSubstr("refunded and never credited"),
                                           HasSubstr("tampered of 1 XTR does not match")));
  EXPECT_EQ(balance(42), 100.0);

  auto apply = dry;
  apply.apply = true;
  const auto applied = run(host.io, record().operations.reconcile(apply));
  EXPECT_EQ(applied.credited, 2u);
  EXPECT_EQ(balance(42), 400.0);
  EXPECT_EQ(balance(7), 500.0);
  EXPECT_TRUE(run(host.io, record().operations.reconcile(apply)).missing.empty());
}

}  // namespace
