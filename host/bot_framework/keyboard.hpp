#pragma once
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace host::bot {

// A button under a message: sends callback_data back to the bot, opens url, or (the first button
// of an invoice) pays the invoice.
struct InlineKeyboardButton {
  std::string text;
  std::optional<std::string> callback_data;
  std::optional<std::string> url;
  bool pay = false;

  bool operator==(const InlineKeyboardButton&) const = default;
};

struct InlineKeyboardMarkup {
  std::vector<std::vector<InlineKeyboardButton>> inline_keyboard;  // rows, top to bottom

  bool operator==(const InlineKeyboardMarkup&) const = default;
};

// Builds a keyboard row by row.
class InlineKeyboardBuilder {
 public:
  // Appends one row holding the buttons in the order given.
  template <class... Buttons>
  InlineKeyboardBuilder& row(InlineKeyboardButton first, Buttons... rest) {
    rows_.push_back({std::move(first), std::move(rest)...});
    return *this;
  }
  InlineKeyboardMarkup as_markup() const { return {rows_}; }

 private:
  std::vector<std::vector<InlineKeyboardButton>> rows_;
};

// The Bot API's JSON form of a keyboard.
boost::json::value to_json(const InlineKeyboardMarkup& markup);
InlineKeyboardMarkup keyboard_from_json(const boost::json::value& json);

}  // namespace host::bot
