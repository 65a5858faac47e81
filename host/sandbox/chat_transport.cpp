#include "host/sandbox/chat_transport.hpp"

#include <boost/json/value.hpp>

namespace host::sandbox {

ChatTransport::ChatTransport(std::shared_ptr<ChatLog> chats) : chats_(std::move(chats)) {}

awaitable<void> ChatTransport::send_message(std::int64_t chat_id, std::string text,
                                            std::optional<bot::InlineKeyboardMarkup> reply_markup) {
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
