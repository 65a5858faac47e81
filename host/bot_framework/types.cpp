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

awaitable<void> Message::answer_invoice(Invoice invoice) const {
  if (bot == nullptr) {
    throw std::logic_error("message " + std::to_string(message_id) +
                           " is bound to no bot and cannot be answered");
  }
  co_await bot->send_invoice(chat.id, std::move(invoice));
}

awaitable<void> PreCheckoutQuery::answer(bool ok, std::optional<std::string> error_message) const {
  if (bot == nullptr) {
    throw std::logic_error("pre-checkout query " + id +
                           " is bound to no bot and cannot be answered");
  }
  co_await bot->answer_pre_checkout_query(id, ok, std::move(error_message));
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
  if (const auto* paid = o.if_contains("successful_payment");
      paid != nullptr && paid->is_object()) {
    m.successful_payment = successful_payment_from_json(paid->get_object());
  }
  if (const auto* back = o.if_contains("refunded_payment"); back != nullptr && back->is_object()) {
    m.refunded_payment = refunded_payment_from_json(back->get_object());
  }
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
    if (const auto* p = o.if_contains("pre_checkout_query"); p != nullptr && p->is_object()) {
      const auto& q = p->get_object();
      u.pre_checkout_query =
          PreCheckoutQuery{.id = std::string(q.at("id").as_string()),
                           .from_user = user_from_json(q.at("from").as_object()),
                           .currency = std::string(q.at("currency").as_string()),
                           .total_amount = json::value_to<std::int64_t>(q.at("total_amount")),
                           .invoice_payload = std::string(q.at("invoice_payload").as_string())};
    }
    return u;
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("malformed Telegram update: ") + e.what());
  }
}

}  // namespace host::bot
