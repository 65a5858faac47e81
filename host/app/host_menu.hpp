#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/account_store/account_store.hpp"
#include "host/bot_framework/router.hpp"
#include "host/logger/logger.hpp"

namespace host::app {

// A way to pay that the host's own menu offers: its button opens that provider's top-up menu.
struct PaymentMethod {
  std::string caption;
  std::string callback_data;  // the provider's menu trigger, e.g. "pay_card"
};

// The host's own handlers, included after the modules' routers: /start shows the balance and a
// top-up button ("pay"); "pay" offers the enabled ways to pay; /paysupport answers with
// `paysupport`, the operator's word on payment questions, which Telegram expects of every bot
// that takes payments.
std::shared_ptr<bot::Router> host_router(store::AccountStore& store,
                                         std::vector<PaymentMethod> methods,
                                         std::string paysupport);

// The host's answer to what nothing else took: a message outside any dialogue gets a hint to press
// /start; a pre-checkout query is declined at once (the user reads kInvoiceNotTaken instead of
// waiting for Telegram to give up); a payment or refund no module takes is logged, since money
// moved that no balance shows. Included after every module's router, so that it never takes an
// update a module would handle.
std::shared_ptr<bot::Router> fallback_router(Logger& log);

inline constexpr std::string_view kStartHint = "Чтобы открыть меню, нажмите /start.";
inline constexpr std::string_view kInvoiceNotTaken =
    "Этот счёт больше не принимается. Откройте /start и пополните баланс заново.";

}  // namespace host::app
