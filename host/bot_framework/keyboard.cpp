#include "host/bot_framework/keyboard.hpp"

#include <boost/json.hpp>

namespace host::bot {

boost::json::value to_json(const InlineKeyboardMarkup& markup) {
  boost::json::array rows;
  for (const auto& row : markup.inline_keyboard) {
    boost::json::array buttons;
    for (const auto& button : row) {
      boost::json::object b{{"text", button.text}};
      if (button.callback_data) {
        b["callback_data"] = *button.callback_data;
      }
      if (button.url) {
        b["url"] = *button.url;
      }
      if (button.pay) {
        b["pay"] = true;
      }
      buttons.push_back(std::move(b));
    }
    rows.push_back(std::move(buttons));
  }
  return boost::json::object{{"inline_keyboard", std::move(rows)}};
}

InlineKeyboardMarkup keyboard_from_json(const boost::json::value& json) {
  InlineKeyboardMarkup markup;
  for (const auto& row : json.at("inline_keyboard").as_array()) {
    auto& buttons = markup.inline_keyboard.emplace_back();
    for (const auto& b : row.as_array()) {
      const auto& o = b.as_object();
      InlineKeyboardButton button{.text = std::string(o.at("text").as_string())};
      if (const auto* data = o.if_contains("callback_data")) {
        button.callback_data = std::string(data->as_string());
      }
      if (const auto* url = o.if_contains("url")) {
        button.url = std::string(url->as_string());
      }
      if (const auto* pay = o.if_contains("pay")) {
        button.pay = pay->as_bool();
      }
      buttons.push_back(std::move(button));
    }
  }
  return markup;
}

}  // namespace host::bot
