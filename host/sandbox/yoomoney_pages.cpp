#include <array>
#include <chrono>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "host/http/client.hpp"
#include "host/http/server.hpp"
#include "host/logger/logger.hpp"
#include "host/sandbox/payment_pages.hpp"
#include "host/sandbox/web.hpp"
#include "host/sandbox/www.hpp"
#include "host/sandbox/yoomoney_notification.hpp"
#include "host/text/time.hpp"

namespace host::sandbox {
namespace {

// The wallet the sandbox's payer sends from.
constexpr const char* kSenderWallet = "4100100000000000";

http::Response result(unsigned status, std::string tone, std::string title, std::string detail,
                      std::string_view label) {
  return result_page("ЮMoney", "yoomoney", status, std::move(tone), std::move(title),
                     std::move(detail), label);
}

// A fresh random id makes two payments of the same sum and label separate transfers. The text is
// the prefix plus a 36-character UUID, 44 characters in total.
std::string new_operation_id() {
  boost::uuids::random_generator generator;  // one per call: it is not safe to share
  return "sandbox-" + boost::uuids::to_string(generator());
}

// The quick-pay link as the bot builds it. Browsers percent-encode its blank and Cyrillic
// comment on the way here; the query is decoded before use.
awaitable<http::Response> show(std::shared_ptr<const PaymentSite>, const http::Request& request) {
  http::FormData form;
  try {
    form = query_of(request);
  } catch (const std::invalid_argument& e) {
    co_return result(400, "fail", "This is not a quick-pay link", e.what(), {});
  }
  const auto label = form.get("label").value_or("");
  const auto sum = sum_field(form.get("sum").value_or(""));
  if (!sum) {
    co_return result(400, "fail", "The quick-pay link has no valid sum",
                     "sum must be a positive amount of roubles.", label);
  }
  co_return page(
      fill(www::yoomoney_pay_html, {{"sum", shown_sum(*sum)},
                                    {"receiver", form.get("receiver").value_or("")},
                                    {"comment", form.get("comment").value_or("")},
                                    {"label", label},
                                    {"payment_type", form.get("paymentType").value_or("")},
                                    {"chat_url", chat_link(label)}}));
}

awaitable<http::Response> pay(std::shared_ptr<const PaymentSite> site,
                              const http::Request& request) {
  http::FormData form;
  try {
    form = request.post();
  } catch (const std::invalid_argument& e) {
    co_return bad_request(e.what());
  }
  const auto label = form.get("label").value_or("");
  const auto sum = sum_field(form.get("sum").value_or(""));
  if (!sum) {
    co_return result(400, "fail", "No valid sum to pay", "sum must be a positive amount.", label);
  }
  const YooMoneyTransfer transfer{.operation_id = new_operation_id(),
                                  .amount = *sum,
                                  .datetime = utc_timestamp(TimePrecision::seconds),
                                  .sender = kSenderWallet,
                                  .label = label};
  site->log.info("Sandbox: YooMoney transfer " + transfer.operation_id + " of " + shown_sum(*sum) +
                 " ₽ paid; notifying the bot");
  unsigned status = 0;
  std::string failure;
  try {
    auto delivery =
        notify_webhook(site->base_url, site->webhook, "application/x-www-form-urlencoded",
                       form_body(p2p_incoming_notification(transfer, site->secret)));
    status = co_await std::move(delivery);
  } catch (const http::ClientError& e) {
    failure = e.what();
  }
  if (!failure.empty() || status != 200) {
    co_return result(502, "fail", "The bot did not take the notification",
                     failure.empty() ? "POST " + site->webhook + " was answered " +
                                           std::to_string(status) + "; the bot's log says why."
                                     : "POST " + site->webhook + " failed: " + failure,
                     label);
  }
  co_return result(200, "ok", "Payment succeeded",
                   "The wallet told the bot (POST " + site->webhook + " → 200), which credited " +
                       shown_sum(*sum) + " ₽.",
                   label);
}

}  // namespace

// The handlers copy the shared pointer, so the site lives as long as the server keeps these
// routes.
void mount_yoomoney_pages(http::Server& server, std::shared_ptr<const PaymentSite> site) {
  server.route("GET", "/sandbox/yoomoney/quickpay/confirm.xml",
               [site](const http::Request& request) { return show(site, request); });
  server.route("POST", "/sandbox/yoomoney/pay",
               [site](const http::Request& request) { return pay(site, request); });
}

}  // namespace host::sandbox
