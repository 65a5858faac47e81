#include "host/bot_framework/types.hpp"

#include <stdexcept>

#include <boost/json.hpp>

#include "host/bot_framework/transport.hpp"

namespace host::bot {
namespace json = boost::json;

std::string User::full_name() const {
  return last_name && !last_name->empty() ? first_name + " " + *last_name : first_name;
}

awaitable<void> Message::answer(std::string text,
                                std::optional<InlineKeyboardMarkup> reply_markup) const {
  if (bot == nullptr) {
    throw std::logic_error("message " + std::to_string(message_id) +
                           " is bound to no bot and cannot be answered");
  }
  co_await bot->send_message(chat.id, std::move(text), std::move(reply_markup));
}

namespace {

std::optional<std::string> optional_string(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v != nullptr && v->is_string()) {
    return std::string(v->get_string());
  }
  return std::nullopt;
}

User user_from_json(const json::object& o) {
  return {.id = json::value_to<std::int64_t>(o.at("id")),
          .first_name = optional_string(o, "first_name").value_or(""),
          .last_name = optional_string(o, "last_name"),
          .username = optional_string(o, "username")};
}

Message message_from_json(const json::object& o) {
  Message m;
  m.message_id = o.contains("message_id") ? json::value_to<std::int64_t>(o.at("message_id")) : 0;
  const auto& chat = o.at("chat").as_object();
  m.chat = {.id = json::value_to<std::int64_t>(chat.at("id")),
            .type = optional_string(chat, "type").value_or("private")};
  if (const auto* from = o.if_contains("from"); from != nullptr && from->is_object()) {
    m.from_user = user_from_json(from->get_object());
  }
  m.text = optional_string(o, "text");
  return m;
}

}  // namespace

Update update_from_json(const json::value& json) {
  try {
    const auto& o = json.as_object();
    Update u{.update_id = json::value_to<std::int64_t>(o.at("update_id"))};
    if (const auto* m = o.if_contains("message"); m != nullptr && m->is_object()) {
      u.message = message_from_json(m->get_object());
    }
    if (const auto* c = o.if_contains("callback_query"); c != nullptr && c->is_object()) {
      const auto& q = c->get_object();
      CallbackQuery query{.id = optional_string(q, "id").value_or(""),
                          .from_user = user_from_json(q.at("from").as_object())};
      if (const auto* m = q.if_contains("message"); m != nullptr && m->is_object()) {
        query.message = message_from_json(m->get_object());
      }
      query.data = optional_string(q, "data");
      u.callback_query = std::move(query);
    }
    return u;
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("malformed Telegram update: ") + e.what());
  }
}

}  // namespace host::bot
