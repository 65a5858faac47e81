#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "host/async.hpp"
#include "host/bot_framework/keyboard.hpp"

namespace host::bot {

class BotTransport;

struct User {
  std::int64_t id = 0;
  std::string first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> username;

  // First name, then a blank and the last name when there is one.
  std::string full_name() const;
};

struct Chat {
  std::int64_t id = 0;
  std::string type = "private";
};

struct Message {
  std::int64_t message_id = 0;
  Chat chat;
  std::optional<User> from_user;
  std::optional<std::string> text;
  BotTransport* bot = nullptr;  // the bot the message came through; answer() sends with it

  // Sends a new message into this message's chat.
  awaitable<void> answer(std::string text,
                         std::optional<InlineKeyboardMarkup> reply_markup = std::nullopt) const;
};

struct CallbackQuery {
  std::string id;
  User from_user;
  std::optional<Message> message;  // the message that carried the pressed button
  std::optional<std::string> data;
};

struct Update {
  std::int64_t update_id = 0;
  std::optional<Message> message;
  std::optional<CallbackQuery> callback_query;
};

// Reads a Bot API Update object; members this bot does not use are ignored. Throws
// std::invalid_argument when a member it needs has the wrong shape.
Update update_from_json(const boost::json::value& json);

}  // namespace host::bot
