#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/bot_framework/transport.hpp"
#include "host/sandbox/chat_log.hpp"

namespace host::sandbox {

// The sandbox's bot transport: instead of the Telegram Bot API, each message the bot sends goes
// into its chat's log, where the chat page reads it. A message's id in the log is its message_id.
class ChatTransport final : public bot::BotTransport {
 public:
  explicit ChatTransport(std::shared_ptr<ChatLog> chats);

  // A link button whose address begins with `from` opens the same address under `to` instead:
  // a provider's payment page, served by the sandbox's stand-in for it. Set before the bot runs.
  void point_links(std::string from, std::string to);

  awaitable<void> send_message(std::int64_t chat_id, std::string text,
                               std::optional<bot::InlineKeyboardMarkup> reply_markup) override;
  // A button's progress indicator is the page's own; nothing to stop.
  awaitable<void> answer_callback_query(std::string callback_query_id) override;

 private:
  std::shared_ptr<ChatLog> chats_;
  std::vector<std::pair<std::string, std::string>> links_;
};

}  // namespace host::sandbox
