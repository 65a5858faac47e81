#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/bot_framework/keyboard.hpp"
#include "host/bot_framework/payments.hpp"

namespace host::bot {

// How the bot reaches its users: the Telegram Bot API in production, a recording or local chat
// transport in tests and the sandbox.
class BotTransport {
 public:
  virtual ~BotTransport() = default;
  virtual awaitable<void> send_message(std::int64_t chat_id, std::string text,
                                       std::optional<InlineKeyboardMarkup> reply_markup) = 0;
  virtual awaitable<void> answer_callback_query(std::string callback_query_id) = 0;

  // Payments. A transport that takes none refuses each with std::logic_error.
  virtual awaitable<void> send_invoice(std::int64_t chat_id, Invoice invoice);
  virtual awaitable<void> answer_pre_checkout_query(std::string pre_checkout_query_id, bool ok,
                                                    std::optional<std::string> error_message);
  // Gives a payment in Telegram Stars back to its user, in full.
  virtual awaitable<void> refund_star_payment(std::int64_t user_id,
                                              std::string telegram_payment_charge_id);
  // The bot's Star transactions in chronological order: `limit` (1-100) of them after the first
  // `offset`.
  virtual awaitable<std::vector<StarTransaction>> get_star_transactions(std::int64_t offset,
                                                                        std::int64_t limit);
};

}  // namespace host::bot
