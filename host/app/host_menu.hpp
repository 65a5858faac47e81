#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/account_store/account_store.hpp"
#include "host/bot_framework/router.hpp"

namespace host::app {

// A way to pay that the host's own menu offers: its button opens that provider's top-up menu.
struct PaymentMethod {
  std::string caption;
  std::string callback_data;  // the provider's menu trigger, e.g. "pay_card"
};

// The host's own handlers, included before the modules' routers: /start shows the balance and a
// top-up button ("pay"); "pay" offers the enabled ways to pay.
std::shared_ptr<bot::Router> host_router(store::AccountStore& store,
                                         std::vector<PaymentMethod> methods);

// The host's answer to a message outside any dialogue that nothing else took: a hint to press
// /start. Included after every module's router, so that it never takes an update a module would
// handle.
std::shared_ptr<bot::Router> fallback_router();

inline constexpr std::string_view kStartHint = "Чтобы открыть меню, нажмите /start.";

}  // namespace host::app
