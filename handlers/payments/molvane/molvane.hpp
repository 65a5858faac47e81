#pragma once
#include <cstdint>
#include <memory>

#include <boost/json/value.hpp>

#include "handlers/payments/topup/dialogue.hpp"
#include "host/http/request.hpp"
#include "host/http/response.hpp"
#include "host/modules/host_namespace.hpp"
#include "host/modules/module_object.hpp"

// Top-up through YooMoney: a quick-pay form link, and the payment notification with its SHA-1
// signature.
namespace molvane {

inline constexpr const char* kModulePath = "handlers.payments.molvane";
inline constexpr const char* kProvider = "yoomoney";
// YooMoney's quick-pay form, unless YOOMONEY_QUICKPAY_URL names another.
inline constexpr const char* kQuickPayUrl = "https://yoomoney.ru";

// The module's settings, taken from the host's `config` once, at load.
struct Settings {
  boost::json::value YOOMONEY_ENABLE;
  boost::json::value YOOMONEY_ID;
  boost::json::value YOOMONEY_SECRET_KEY;
  boost::json::value YOOMONEY_QUICKPAY_URL;
};

// The module-level objects, made at load and then only read.
struct Module {
  Settings settings;
  topup::HostImports host;
};

void initialise(const host::HostNamespace& host, host::ModuleObject& module);

host::awaitable<void> send_payment_offer(const Module& m, const host::bot::Message& target,
                                         std::int64_t amount, std::int64_t customer_id);

host::awaitable<host::http::Response> yoomoney_webhook(const Module& m,
                                                       const host::http::Request& request);

}  // namespace molvane
