#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "host/async.hpp"
#include "host/bot_framework/keyboard.hpp"

namespace host::bot {

// How the bot reaches its users: the Telegram Bot API in production, a recording or local chat
// transport in tests and the sandbox.
class BotTransport {
 public:
  virtual ~BotTransport() = default;
  virtual awaitable<void> send_message(std::int64_t chat_id, std::string text,
                                       std::optional<InlineKeyboardMarkup> reply_markup) = 0;
  virtual awaitable<void> answer_callback_query(std::string callback_query_id) = 0;
};

}  // namespace host::bot
