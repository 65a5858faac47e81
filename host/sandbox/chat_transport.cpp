#include "host/sandbox/chat_transport.hpp"

#include <boost/json/value.hpp>

namespace host::sandbox {

ChatTransport::ChatTransport(std::shared_ptr<ChatLog> chats) : chats_(std::move(chats)) {}

void ChatTransport::point_links(std::string from, std::string to) {
  links_.emplace_back(std::move(from), std::move(to));
}

awaitable<void> ChatTransport::send_message(std::int64_t chat_id, std::string text,
                                            std::optional<bot::InlineKeyboardMarkup> reply_markup) {
  if (reply_markup) {
    for (auto& row : reply_markup->inline_keyboard) {
      for (auto& button : row) {
        for (const auto& [from, to] : links_) {
          if (button.url && !from.empty() && button.url->starts_with(from)) {
            button.url = to + button.url->substr(from.size());
          }
        }
      }
    }
  }
  boost::json::object event;
  event["from"] = "bot";
  event["text"] = text;
  if (reply_markup) {
    event["reply_markup"] = bot::to_json(*reply_markup);
  }
  chats_->add(chat_id, std::move(event));
  co_return;
}

awaitable<void> ChatTransport::answer_callback_query(std::string) {
  co_return;
}

}  // namespace host::sandbox
