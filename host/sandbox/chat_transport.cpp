#include "host/sandbox/chat_transport.hpp"

#include <stdexcept>

#include <boost/json/value.hpp>

namespace host::sandbox {

ChatTransport::ChatTransport(std::shared_ptr<ChatLog> chats,
                             std::shared_ptr<CheckoutDesk> checkouts)
    : chats_(std::move(chats)), checkouts_(std::move(checkouts)) {}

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

awaitable<void> ChatTransport::send_invoice(std::int64_t chat_id, bot::Invoice invoice) {
  boost::json::object event;
  event["from"] = "bot";
  event["text"] = invoice.title + "\n" + invoice.description;
  event["invoice"] = {{"title", invoice.title},
                      {"description", invoice.description},
                      {"currency", invoice.currency},
                      {"total_amount", invoice.total_amount()},
                      {"payload", invoice.payload}};
  if (invoice.reply_markup) {
    event["reply_markup"] = bot::to_json(*invoice.reply_markup);
  }
  chats_->add(chat_id, std::move(event));
  co_return;
}

awaitable<void> ChatTransport::answer_pre_checkout_query(std::string pre_checkout_query_id, bool ok,
                                                         std::optional<std::string> error_message) {
  if (!checkouts_->answer(pre_checkout_query_id, {.ok = ok, .error_message = error_message})) {
    throw std::runtime_error(
        "Telegram answerPreCheckoutQuery: 400 Bad Request: query is too old and response timeout "
        "expired or query ID is invalid");
  }
  co_return;
}

}  // namespace host::sandbox
