#include "host/bot_framework/types.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace host::bot {
namespace {

TEST(Types, FullNameAndUpdateFromBotApiJson) {
  const auto update = update_from_json(boost::json::parse(
      R"({"update_id":5,"callback_query":{"id":"1","from":{"id":42,"first_name":"Ann",)"
      R"("last_name":"Lee","is_bot":false},"message":{"message_id":3,"chat":{"id":-100,)"
      R"("type":"group"}},"data":"pay"}})"));
  ASSERT_TRUE(update.callback_query);
  EXPECT_EQ(update.callback_query->from_user.full_name(), "Ann Lee");
  EXPECT_EQ(update.callback_query->message->chat.id, -100);
  EXPECT_EQ(update.callback_query->data, "pay");
  EXPECT_EQ((User{.first_name = "Ann"}).full_name(), "Ann");
  EXPECT_EQ((User{.first_name = "Ann", .last_name = ""}).full_name(), "Ann")
      << "an empty last name adds no blank";
  EXPECT_THROW(update_from_json(boost::json::parse(R"({"message":{}})")), std::invalid_argument);
}

TEST(Types, PaymentUpdatesFromBotApiJson) {
  const auto query = update_from_json(boost::json::parse(
      R"({"update_id":6,"pre_checkout_query":{"id":"pcq","from":{"id":42,"first_name":"Ann",)"
      R"("is_bot":false},"currency":"XTR","total_amount":56,"invoice_payload":"p:1"}})"));
  ASSERT_TRUE(query.pre_checkout_query);
  EXPECT_EQ(query.pre_checkout_query->id, "pcq");
  EXPECT_EQ(query.pre_checkout_query->from_user.id, 42);
  EXPECT_EQ(query.pre_checkout_query->total_amount, 56);
  EXPECT_EQ(query.pre_checkout_query->invoice_payload, "p:1");

  const auto paid = update_from_json(boost::json::parse(
      R"({"update_id":7,"message":{"message_id":3,"chat":{"id":42,"type":"private"},)"
      R"("from":{"id":42,"first_name":"Ann"},"successful_payment":{"currency":"XTR",)"
      R"("total_amount":56,"invoice_payload":"p:1","telegram_payment_charge_id":"c1",)"
      R"("provider_payment_charge_id":""}}})"));
  ASSERT_TRUE(paid.message && paid.message->successful_payment);
  EXPECT_EQ(paid.message->successful_payment->telegram_payment_charge_id, "c1");
  EXPECT_FALSE(paid.message->text);

  const auto back = update_from_json(boost::json::parse(
      R"({"update_id":8,"message":{"message_id":4,"chat":{"id":42},"refunded_payment":)"
      R"({"currency":"XTR","total_amount":56,"invoice_payload":"p:1",)"
      R"("telegram_payment_charge_id":"c1"}}})"));
  ASSERT_TRUE(back.message && back.message->refunded_payment);
  EXPECT_EQ(back.message->refunded_payment->total_amount, 56);
  EXPECT_EQ(back.message->refunded_payment->provider_payment_charge_id, std::nullopt);

  for (const auto* broken :
       {R"({"update_id":9,"pre_checkout_query":{"id":"pcq","from":{"id":42},"currency":"XTR",)"
        R"("total_amount":"56","invoice_payload":"p"}})",
        R"({"update_id":9,"message":{"chat":{"id":1},"successful_payment":{"currency":"XTR"}}})"}) {
    EXPECT_THROW(update_from_json(boost::json::parse(broken)), std::invalid_argument) << broken;
  }
}

}  // namespace
}  // namespace host::bot
