#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "host/sandbox/chat_api.hpp"
#include "host/sandbox/checkout_desk.hpp"

namespace host {
class Logger;
}
namespace host::http {
class Server;
}

namespace host::sandbox {

// What the stand-in for Telegram's payment form needs: the chats and the bot's dispatcher, the
// desk where pre-checkout answers arrive, and the invoices paid (each once, as an invoice sent
// into the chat with the bot is paid once).
struct InvoiceSite {
  Logger& log;
  std::shared_ptr<ChatSite> chat;
  std::shared_ptr<CheckoutDesk> checkouts;
  std::chrono::milliseconds answer_within{10'000};  // Telegram's limit for the bot's answer

  std::mutex mutex;
  std::set<std::pair<std::int64_t, std::uint64_t>> paid;  // (chat, invoice message)
  std::uint64_t last_query = 0;
};

// Telegram's payment form, for any invoice the bot sends:
//   GET  /sandbox/invoice?chat=42&message=3   the invoice with "Pay" and "Cancel"
//   POST /sandbox/invoice/pay                 chat, message, action=pay|cancel
// "Pay" asks the bot a pre-checkout query and waits for its answer as Telegram does: declined, it
// shows the bot's reason; no answer within the limit, it cancels the payment; taken, the user's
// successful_payment message goes to the bot, with a charge id of its own.
void mount_invoice_pages(http::Server& server, std::shared_ptr<InvoiceSite> site);

}  // namespace host::sandbox
