#pragma once
#include <memory>

#include "host/bot_framework/transport.hpp"
#include "host/sandbox/chat_log.hpp"

namespace host::sandbox {

// The sandbox's bot transport: instead of the Telegram Bot API, each message the bot sends goes
// into its chat's log, where the chat page reads it. A message's id in the log is its message_id.
class ChatTransport final : public bot::BotTransport {
 public:
  explicit ChatTransport(std::shared_ptr<ChatLog> chats);

  awaitable<void> send_message(std::int64_t chat_id, std::string text,
                               std::optional<bot::InlineKeyboardMarkup> reply_markup) override;
  // A button's progress indicator is the page's own; nothing to stop.
  awaitable<void> answer_callback_query(std::string callback_query_id) override;

 private:
  std::shared_ptr<ChatLog> chats_;
};

}  // namespace host::sandbox
