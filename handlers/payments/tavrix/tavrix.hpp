#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "handlers/payments/topup/dialogue.hpp"
#include "host/http/request.hpp"
#include "host/http/response.hpp"
#include "host/modules/host_namespace.hpp"
#include "host/modules/module_object.hpp"
#include "host/yookassa/payment.hpp"

// Top-up through YooKassa: a payment created through the YooKassa API, and the payment
// notification, believed only once the API confirms the payment.
namespace tavrix {

inline constexpr const char* kModulePath = "handlers.payments.tavrix";
inline constexpr const char* kProvider = "yookassa";
// Where receipts go unless YOOKASSA_RECEIPT_EMAIL_DOMAIN says otherwise: <chat id>@<domain>.
inline constexpr const char* kReceiptEmailDomain = "example.com";

// The module's settings and captions, taken from the host once, at load.
struct Settings {
  boost::json::value REDIRECT_LINK;
  boost::json::value YOOKASSA_ENABLE;
  boost::json::value YOOKASSA_SECRET_KEY;
  boost::json::value YOOKASSA_SHOP_ID;
  boost::json::value YOOKASSA_RECEIPT_EMAIL_DOMAIN;
};

struct Captions {
  std::string BACK;
  std::string PAY;
  std::string CUSTOM_SUM;
};

// The module-level objects, made at load and then only read.
struct Module {
  host::yookassa::Configuration* Configuration = nullptr;
  host::yookassa::Payment* Payment = nullptr;
  Captions captions;
  Settings settings;
  topup::HostImports host;
};

void initialise(const host::HostNamespace& host, host::ModuleObject& module);

// The payment request YooKassa is asked to create, its keys in this order.
boost::json::object payment_request(const Module& m, std::int64_t amount, std::int64_t customer_id,
                                    const std::string& customer_name);

host::awaitable<void> send_payment_offer(const Module& m, const host::bot::Message& target,
                                         std::int64_t amount, std::int64_t customer_id,
                                         std::string customer_name);

host::awaitable<host::http::Response> yookassa_webhook(const Module& m,
                                                       const host::http::Request& request);

}  // namespace tavrix
