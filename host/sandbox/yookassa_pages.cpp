#include <boost/json/serialize.hpp>

#include "host/http/client.hpp"
#include "host/http/server.hpp"
#include "host/logger/logger.hpp"
#include "host/sandbox/payment_pages.hpp"
#include "host/sandbox/web.hpp"
#include "host/sandbox/www.hpp"
#include "host/yookassa/emulator.hpp"

namespace host::sandbox {
namespace {

namespace json = boost::json;

// Missing and null members both give empty text. Strings are returned without JSON quotes, and
// other values are serialized, so a user_id of 42 and one of "42" both read as "42".
std::string text_at(const json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  if (value == nullptr || value->is_null()) {
    return {};
  }
  return value->is_string() ? std::string(value->get_string()) : json::serialize(*value);
}

// The chat is taken from metadata.user_id. When that is absent the text is empty, and chat_link
// then falls back to the page without a chat.
std::string chat_of_payment(const json::object& payment) {
  const auto* metadata = payment.if_contains("metadata");
  return metadata != nullptr && metadata->is_object() ? text_at(metadata->get_object(), "user_id")
                                                      : std::string();
}

http::Response result(unsigned status, std::string tone, std::string title, std::string detail,
                      std::string chat) {
  return result_page("ЮKassa", "yookassa", status, std::move(tone), std::move(title),
                     std::move(detail), chat);
}

http::Response no_payment(std::string_view id) {
  return result(404, "fail", "No such payment",
                "The YooKassa emulator has no payment '" + std::string(id) +
                    "'. Payments live in memory: a restart of the bot forgets them.",
                {});
}

http::Response not_pending(const json::object& payment) {
  return result(409, "info", "This payment is " + text_at(payment, "status") + " already",
                "It cannot be paid or canceled any more.", chat_of_payment(payment));
}

awaitable<http::Response> show(std::shared_ptr<const PaymentSite> site,
                               const http::Request& request) {
  std::string id;
  try {
    id = query_of(request).get("id").value_or("");
  } catch (const std::invalid_argument& e) {
    co_return bad_request(e.what());
  }
  const auto payment = site->emulator->payment(id);
  if (!payment) {
    co_return no_payment(id);
  }
  if (text_at(*payment, "status") != "pending") {
    co_return not_pending(*payment);
  }
  const auto& amount = payment->at("amount").as_object();
  const auto* recipient = payment->if_contains("recipient");
  co_return page(fill(
      www::yookassa_pay_html,
      {{"amount", shown_sum(text_at(amount, "value"))},
       {"currency", text_at(amount, "currency") == "RUB" ? "₽" : text_at(amount, "currency")},
       {"description", text_at(*payment, "description")},
       {"id", id},
       {"shop", recipient != nullptr ? text_at(recipient->as_object(), "account_id") : ""},
       {"created", text_at(*payment, "created_at")},
       {"chat_url", chat_link(chat_of_payment(*payment))}}));
}

awaitable<http::Response> act(std::shared_ptr<const PaymentSite> site,
                              const http::Request& request) {
  std::string id;
  std::string action;
  try {
    const auto form = request.post();
    id = form.get("id").value_or("");
    action = form.get("action").value_or("");
  } catch (const std::invalid_argument& e) {
    co_return bad_request(e.what());
  }
  const auto payment = site->emulator->payment(id);
  if (!payment) {
    co_return no_payment(id);
  }
  if (text_at(*payment, "status") != "pending") {
    co_return not_pending(*payment);
  }
  const auto chat = chat_of_payment(*payment);
  if (action == "cancel") {
    site->emulator->set_status(id, "canceled", false);
    site->log.info("Sandbox: YooKassa payment " + id + " canceled by the payer");
    co_return result(200, "info", "Payment canceled",
                     "Nothing was paid, and the bot was not told: it credits succeeded payments "
                     "only.",
                     chat);
  }
  if (action != "pay") {
    co_return bad_request("action must be pay or cancel");
  }

  site->emulator->set_status(id, "succeeded", true);
  site->log.info("Sandbox: YooKassa payment " + id + " paid; notifying the bot");
  unsigned status = 0;
  std::string failure;
  try {
    auto delivery = notify_webhook(site->base_url, site->webhook, "application/json",
                                   json::serialize(site->emulator->notification(id)));
    status = co_await std::move(delivery);
  } catch (const http::ClientError& e) {
    failure = e.what();
  }
  if (!failure.empty() || status != 200) {
    co_return result(502, "fail", "The bot did not take the notification",
                     failure.empty() ? "POST " + site->webhook + " was answered " +
                                           std::to_string(status) + "; the bot's log says why."
                                     : "POST " + site->webhook + " failed: " + failure,
                     chat);
  }
  const auto& amount = payment->at("amount").as_object();
  co_return result(200, "ok", "Payment succeeded",
                   "YooKassa told the bot (POST " + site->webhook + " → 200), which credited " +
                       shown_sum(text_at(amount, "value")) + " ₽.",
                   chat);
}

}  // namespace

// Each route's handler holds its own shared_ptr to the site, so the site and its emulator last as
// long as the routes do.
void mount_yookassa_pages(http::Server& server, std::shared_ptr<const PaymentSite> site) {
  server.route("GET", "/sandbox/yookassa/pay",
               [site](const http::Request& request) { return show(site, request); });
  server.route("POST", "/sandbox/yookassa/pay",
               [site](const http::Request& request) { return act(site, request); });
}

}  // namespace host::sandbox
