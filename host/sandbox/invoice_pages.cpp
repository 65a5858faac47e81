#include "host/sandbox/invoice_pages.hpp"

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "host/http/server.hpp"
#include "host/logger/logger.hpp"
#include "host/sandbox/payment_pages.hpp"
#include "host/sandbox/web.hpp"
#include "host/sandbox/www.hpp"
#include "host/text/convert.hpp"

namespace host::sandbox {
namespace {

namespace json = boost::json;

// An invoice of a chat, as the chat page shows it.
struct Shown {
  std::int64_t chat = 0;
  std::uint64_t message = 0;
  json::object invoice;
};

// The currency as the payment form writes it: Telegram's star for XTR.
std::string currency_text(std::string_view currency) {
  return currency == "XTR" ? "⭐" : std::string(currency);
}

std::string price_of(const json::object& invoice) {
  return json::serialize(invoice.at("total_amount")) + " " +
         currency_text(invoice.at("currency").as_string());
}

http::Response result(unsigned status, std::string tone, std::string title, std::string detail,
                      std::int64_t chat) {
  return result_page("Telegram", "telegram", status, std::move(tone), std::move(title),
                     std::move(detail), std::to_string(chat));
}

// The invoice a form names; throws std::invalid_argument for fields that name none.
Shown invoice_named(const InvoiceSite& site, const http::FormData& fields) {
  const auto chat = chat_of(fields);
  const auto message = positive_chat_id(fields.get("message").value_or(""));
  if (!message) {
    throw std::invalid_argument("message must be the id of the invoice in the chat");
  }
  const auto event = site.chat->chats->find(chat, static_cast<std::uint64_t>(*message));
  const auto* invoice = event ? event->data.if_contains("invoice") : nullptr;
  if (invoice == nullptr || !invoice->is_object()) {
    throw std::invalid_argument("that message of the chat is no invoice");
  }
  return {chat, static_cast<std::uint64_t>(*message), invoice->get_object()};
}

bool paid_before(InvoiceSite& site, const Shown& shown) {
  std::lock_guard lock(site.mutex);
  return site.paid.contains({shown.chat, shown.message});
}

awaitable<http::Response> show(std::shared_ptr<InvoiceSite> site, const http::Request& request) {
  Shown shown;
  try {
    shown = invoice_named(*site, query_of(request));
  } catch (const std::invalid_argument& e) {
    co_return bad_request(e.what());
  }
  if (paid_before(*site, shown)) {
    co_return result(409, "info", "This invoice is paid already",
                     "An invoice sent into the chat with the bot is paid once.", shown.chat);
  }
  co_return page(fill(www::invoice_pay_html,
                      {{"amount", json::serialize(shown.invoice.at("total_amount"))},
                       {"currency", currency_text(shown.invoice.at("currency").as_string())},
                       {"title", std::string(shown.invoice.at("title").as_string())},
                       {"description", std::string(shown.invoice.at("description").as_string())},
                       {"chat", std::to_string(shown.chat)},
                       {"message", std::to_string(shown.message)},
                       {"chat_url", chat_link(std::to_string(shown.chat))}}));
}

awaitable<http::Response> pay(std::shared_ptr<InvoiceSite> site, const http::Request& request) {
  Shown shown;
  std::string action;
  try {
    const auto form = request.post();
    shown = invoice_named(*site, form);
    action = form.get("action").value_or("");
  } catch (const std::invalid_argument& e) {
    co_return bad_request(e.what());
  }
  if (action == "cancel") {
    co_return result(200, "info", "Payment canceled",
                     "Nothing was paid, and the bot was not asked.", shown.chat);
  }
  if (action != "pay") {
    co_return bad_request("action must be pay or cancel");
  }
  std::string query_id;
  {
    std::lock_guard lock(site->mutex);
    if (site->paid.contains({shown.chat, shown.message})) {
      co_return result(409, "info", "This invoice is paid already",
                       "An invoice sent into the chat with the bot is paid once.", shown.chat);
    }
    query_id = "sandbox-checkout-" + std::to_string(++site->last_query);
  }

  site->checkouts->expect(query_id);
  const auto payload = std::string(shown.invoice.at("payload").as_string());
  const auto currency = std::string(shown.invoice.at("currency").as_string());
  const auto total = shown.invoice.at("total_amount").as_int64();
  bot::Update asked{.pre_checkout_query =
                        bot::PreCheckoutQuery{.id = query_id,
                                              .from_user = sandbox_user(shown.chat),
                                              .currency = currency,
                                              .total_amount = total,
                                              .invoice_payload = payload}};
  co_await deliver(site->chat, std::move(asked));
  const auto answer = co_await site->checkouts->wait(query_id, site->answer_within);
  if (!answer) {
    site->log.warning("Sandbox: the bot did not answer pre-checkout query " + query_id +
                      " in time; the payment is cancelled");
    co_return result(504, "fail", "Telegram cancelled the payment",
                     "The bot did not answer its pre-checkout query within " +
                         std::to_string(site->answer_within.count() / 1000) + " s.",
                     shown.chat);
  }
  if (!answer->ok) {
    co_return result(402, "fail", "The bot declined the payment",
                     answer->error_message.value_or("(the bot gave no reason)"), shown.chat);
  }

  {
    std::lock_guard lock(site->mutex);
    if (!site->paid.insert({shown.chat, shown.message}).second) {
      co_return result(409, "info", "This invoice is paid already",
                       "An invoice sent into the chat with the bot is paid once.", shown.chat);
    }
  }
  thread_local boost::uuids::random_generator generator;
  const auto charge = "sandbox-" + boost::uuids::to_string(generator());
  site->chat->chats->add(shown.chat, {{"from", "user"}, {"paid", price_of(shown.invoice)}});
  bot::Update paid{.message = bot::Message{.message_id = static_cast<std::int64_t>(shown.message),
                                           .chat = {.id = shown.chat},
                                           .from_user = sandbox_user(shown.chat),
                                           .successful_payment = bot::SuccessfulPayment{
                                               .currency = currency,
                                               .total_amount = total,
                                               .invoice_payload = payload,
                                               .telegram_payment_charge_id = charge}}};
  co_await deliver(site->chat, std::move(paid));
  site->log.info("Sandbox: invoice " + std::to_string(shown.message) + " of chat " +
                 std::to_string(shown.chat) + " paid, " + price_of(shown.invoice) + ", charge " +
                 charge);
  co_return result(200, "ok", "Payment succeeded",
                   "The bot took the payment of " + price_of(shown.invoice) +
                       " and was sent its successful_payment message (charge " + charge + ").",
                   shown.chat);
}

}  // namespace

void mount_invoice_pages(http::Server& server, std::shared_ptr<InvoiceSite> site) {
  server.route("GET", "/sandbox/invoice",
               [site](const http::Request& request) { return show(site, request); });
  server.route("POST", "/sandbox/invoice/pay",
               [site](const http::Request& request) { return pay(site, request); });
}

}  // namespace host::sandbox
