#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "handlers/payments/topup/host_imports.hpp"
#include "handlers/payments/topup/profile.hpp"
#include "handlers/payments/topup/states.hpp"
#include "host/async.hpp"
#include "host/bot_framework/fsm_context.hpp"
#include "host/bot_framework/router.hpp"
#include "host/bot_framework/types.hpp"
#include "host/modules/module_object.hpp"
#include "host/session.hpp"

namespace topup {

// The provider step: offers the payment of `amount` to `customer_id`, replying through `target`.
// `payer` is the user who pressed or typed; a provider that needs the payer's name reads it.
using ProviderStep = std::function<host::awaitable<void>(
    const host::bot::Message& target, std::int64_t amount, std::int64_t customer_id,
    const std::optional<host::bot::User>& payer)>;

// Everything one module's top-up dialogue works with, made once at load and then only read.
struct Dialogue {
  Profile profile;
  HostImports host;
  ReplenishBalanceState states;
  ProviderStep send_payment_offer;
};

// The four bot handlers.
host::awaitable<void> process_callback_pay(const Dialogue& d,
                                           const host::bot::CallbackQuery& callback_query,
                                           host::bot::FSMContext& state, host::Session session);
host::awaitable<void> process_enter_custom_amount(const Dialogue& d,
                                                  const host::bot::CallbackQuery& callback_query,
                                                  host::bot::FSMContext& state);
host::awaitable<void> process_amount_selection(const Dialogue& d,
                                               const host::bot::CallbackQuery& callback_query,
                                               host::bot::FSMContext& state);
host::awaitable<void> process_custom_amount_input(const Dialogue& d,
                                                  const host::bot::Message& message,
                                                  host::bot::FSMContext& state);

// Binds the four bot handlers to `router` in their order (the menu, the preset amounts, the
// prompt and the typed amount), and gives the module object its router and states.
void bind_handlers(host::ModuleObject& module, std::shared_ptr<host::bot::Router> router,
                   std::shared_ptr<const Dialogue> dialogue);
// The same for a provider with a webhook: its handler is defined under its name too.
void bind_handlers(host::ModuleObject& module, std::shared_ptr<host::bot::Router> router,
                   std::shared_ptr<const Dialogue> dialogue, std::string webhook_name,
                   host::HttpHandler webhook);

}  // namespace topup
