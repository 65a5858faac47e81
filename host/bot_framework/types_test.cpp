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

}  // namespace
}  // namespace host::bot
