#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "host/async.hpp"
#include "host/bot_framework/keyboard.hpp"
#include "host/bot_framework/payments.hpp"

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
  // A service message about a payment carries one of these, and no text.
  std::optional<SuccessfulPayment> successful_payment;
  std::optional<RefundedPayment> refunded_payment;
  BotTransport* bot = nullptr;  // the bot the message came through; answer() sends with it

  // Sends a new message into this message's chat.
  awaitable<void> answer(std::string text,
                         std::optional<InlineKeyboardMarkup> reply_markup = std::nullopt) const;
  // Sends an invoice into this message's chat.
  awaitable<void> answer_invoice(Invoice invoice) const;
};

struct CallbackQuery {
  std::string id;
  User from_user;
  std::optional<Message> message;  // the message that carried the pressed button
  std::optional<std::string> data;
};

// Telegram asks whether the bot takes the payment of an invoice the user is about to pay. It must
// be answered within 10 seconds, or Telegram cancels the payment.
struct PreCheckoutQuery {
  std::string id;
  User from_user;
  std::string currency;
  std::int64_t total_amount = 0;
  std::string invoice_payload;
  BotTransport* bot = nullptr;  // the bot the query came through; answer() answers with it

  // ok: the bot takes the payment. Otherwise `error_message` is the reason the user reads.
  awaitable<void> answer(bool ok, std::optional<std::string> error_message = std::nullopt) const;
};

struct Update {
  std::int64_t update_id = 0;
  std::optional<Message> message;
  std::optional<CallbackQuery> callback_query;
  std::optional<PreCheckoutQuery> pre_checkout_query;
};

// Reads a Bot API Update object; members this bot does not use are ignored. Throws
// std::invalid_argument when a member it needs has the wrong shape.
Update update_from_json(const boost::json::value& json);

}  // namespace host::bot
