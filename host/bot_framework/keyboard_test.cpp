#include "host/bot_framework/keyboard.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace host::bot {
namespace {

TEST(Keyboard, BuilderRowsAndBotApiJson) {
  InlineKeyboardBuilder builder;
  const InlineKeyboardButton a{.text = "A", .callback_data = "a"};
  const InlineKeyboardButton b{.text = "B", .callback_data = "b"};
  builder.row(a, b);
  builder.row(InlineKeyboardButton{.text = "Site", .url = "https://example.com"});
  builder.row(InlineKeyboardButton{.text = "Pay 56 XTR", .pay = true});
  const auto markup = builder.as_markup();

  ASSERT_EQ(markup.inline_keyboard.size(), 3u);
  EXPECT_EQ(markup.inline_keyboard[0].size(), 2u);
  EXPECT_EQ(
      boost::json::serialize(to_json(markup)),
      R"({"inline_keyboard":[[{"text":"A","callback_data":"a"},{"text":"B","callback_data":"b"}],)"
      R"([{"text":"Site","url":"https://example.com"}],[{"text":"Pay 56 XTR","pay":true}]]})");
  EXPECT_EQ(keyboard_from_json(to_json(markup)), markup);
}

}  // namespace
}  // namespace host::bot
