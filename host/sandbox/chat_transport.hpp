#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/bot_framework/transport.hpp"
#include "host/sandbox/chat_log.hpp"
#include "host/sandbox/checkout_desk.hpp"

namespace host::sandbox {

// The sandbox's bot transport: instead of the Telegram Bot API, each message and invoice the bot
// sends goes into its chat's log, where the chat page reads it, and its answers to pre-checkout
// queries go to the checkout desk. A message's id in the log is its message_id.
class ChatTransport final : public bot::BotTransport {
 public:
  ChatTransport(std::shared_ptr<ChatLog> chats, std::shared_ptr<CheckoutDesk> checkouts);

  // A link button whose address begins with `from` opens the same address under `to` instead:
  // a provider's payment page, served by the sandbox's stand-in for it. Set before the bot runs.
  void point_links(std::string from, std::string to);

  awaitable<void> send_message(std::int64_t chat_id, std::string text,
                               std::optional<bot::InlineKeyboardMarkup> reply_markup) override;
  // A button's progress indicator is the page's own; nothing to stop.
  awaitable<void> answer_callback_query(std::string callback_query_id) override;
  // An invoice event: its text, the invoice, and its keyboard (whose Pay button the page links to
  // the invoice's checkout).
  awaitable<void> send_invoice(std::int64_t chat_id, bot::Invoice invoice) override;
  // Throws, as Telegram answers, for a query no checkout waits for any more.
  awaitable<void> answer_pre_checkout_query(std::string pre_checkout_query_id, bool ok,
                                            std::optional<std::string> error_message) override;

 private:
  std::shared_ptr<ChatLog> chats_;
  std::shared_ptr<CheckoutDesk> checkouts_;
  std::vector<std::pair<std::string, std::string>> links_;
};

}  // namespace host::sandbox
