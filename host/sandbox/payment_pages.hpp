#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/http/response.hpp"

namespace host {
class Logger;
}
namespace host::http {
class Server;
}
namespace host::yookassa {
class Emulator;
}

namespace host::sandbox {

// What an emulated provider's pages need: where the bot's own webhook for it is, and how to sign
// or look payments up.
struct PaymentSite {
  Logger& log;
  std::string base_url;  // the bot's own address, "http://127.0.0.1:8080"
  std::string webhook;   // the provider's route
  std::string secret;    // YooMoney: the notification secret the module checks
  std::shared_ptr<yookassa::Emulator> emulator;  // YooKassa: the API's payments
};

// YooKassa's checkout: GET /sandbox/yookassa/pay?id=ID shows the payment with "Pay" and "Cancel";
// POST /sandbox/yookassa/pay marks it succeeded and paid and posts YooKassa's notification to the
// bot's webhook, or marks it canceled.
void mount_yookassa_pages(http::Server& server, std::shared_ptr<const PaymentSite> site);

// YooMoney's quick-pay form: GET /sandbox/yoomoney/quickpay/confirm.xml?receiver=..&sum=..&label=..
// shows the transfer with "Pay"; POST /sandbox/yoomoney/pay posts the wallet's signed
// p2p-incoming notification to the bot's webhook.
void mount_yoomoney_pages(http::Server& server, std::shared_ptr<const PaymentSite> site);

// The page that ends a visit to a stand-in: `provider` ("ЮKassa") and its style (`provider_id`),
// the outcome (`tone`: ok, info, fail), and the way back to `chat`.
http::Response result_page(std::string_view provider, std::string_view provider_id, unsigned status,
                           std::string tone, std::string title, std::string detail,
                           std::string_view chat);

// "/sandbox/?chat=42" for a label or user id that names a chat, else "/sandbox/".
std::string chat_link(std::string_view chat);
// The amount as the providers' fields write it, "300.00"; no value for text that is not a positive
// amount.
std::optional<std::string> sum_field(std::string_view amount);
// An amount as the host writes money for a person, before the sign: "300", "300,50"; a text that
// is no amount stays as it is.
std::string shown_sum(const std::string& amount);

}  // namespace host::sandbox
