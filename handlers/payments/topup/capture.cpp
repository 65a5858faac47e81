#include "host/modules/plugin.hpp"

#include <exception>

#include <boost/json.hpp>

#include "handlers/payments/topup/dialogue.hpp"
#include "host/errors.hpp"
#include "host/text/convert.hpp"

namespace topup {
namespace bot = host::bot;

host::awaitable<void> process_amount_selection(const Dialogue& d,
                                               const bot::CallbackQuery& callback_query,
                                               bot::FSMContext& state) {
  // The amount is what follows the first "|"; anything else ends silently.
  const auto& data = callback_query.data.value();
  const auto bar = data.find('|');
  if (bar == std::string::npos) {
    co_return;
  }
  // `yoomoney_amount|500|7` leaves `500|7`, which is no number and ends silently, while
  // `yoomoney_amount| +7 ` gives 7.
  const auto amount_str = std::string_view(data).substr(bar + 1);
  std::int64_t amount = 0;
  try {
    amount = host::parse_int(amount_str);
  } catch (const host::ValueError&) {
    co_return;
  }

  boost::json::object stored;
  stored["amount"] = amount;
  // Both writes come before the offer, so a provider step that throws leaves the amount stored and
  // the dialogue waiting.
  co_await state.update_data(std::move(stored));
  co_await state.set_state(d.states.waiting_for_payment_confirmation);

  const auto& target = callback_query.message.value();
  co_await d.send_payment_offer(target, amount, target.chat.id, callback_query.from_user);
}

host::awaitable<void> process_custom_amount_input(const Dialogue& d, const bot::Message& message,
                                                  bot::FSMContext& state) {
  // A message without text throws here, before anything is stored or the state changes.
  const auto& text = message.text.value();
  // Digits only, so every text that passes converts to the number it spells; one beyond the
  // 64-bit range is not a valid amount either.
  std::int64_t amount = 0;
  bool valid = host::is_ascii_digits(text);
  if (valid) {
    try {
      amount = host::parse_int(text);
    } catch (const host::ValueError&) {
      valid = false;
    }
  }
  if (!valid) {
    co_await message.answer(kInvalidAmountText);
    co_return;
  }
  // Signs were refused above, so this catches zero in forms such as `0` and `000`.
  if (amount <= 0) {
    co_await message.answer(kNonPositiveAmountText);
    co_return;
  }

  boost::json::object stored;
  stored["amount"] = amount;
  co_await state.update_data(std::move(stored));
  // From here a further typed number no longer reaches this handler, which is bound to the
  // entering state.
  co_await state.set_state(d.states.waiting_for_payment_confirmation);

  if (!d.profile.typed_path_guard) {
    co_await d.send_payment_offer(message, amount, message.chat.id, message.from_user);
    co_return;
  }
  // The guarded provider step: any failure is logged and answered, after the catch block, which
  // cannot await.
  std::optional<std::string> failure;
  try {
    co_await d.send_payment_offer(message, amount, message.chat.id, message.from_user);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    const auto& guard = *d.profile.typed_path_guard;
    d.host.logger->error(guard.log_prefix + *failure);
    // If this send throws too, the exception leaves the handler and the dispatcher logs it.
    co_await message.answer(guard.answer);
  }
}

void bind_handlers(host::ModuleObject& module, std::shared_ptr<bot::Router> router,
                   std::shared_ptr<const Dialogue> d, std::string webhook_name,
                   host::HttpHandler webhook) {
  module.http_handlers[std::move(webhook_name)] = std::move(webhook);
  bind_handlers(module, std::move(router), std::move(d));
}

void bind_handlers(host::ModuleObject& module, std::shared_ptr<bot::Router> router,
                   std::shared_ptr<const Dialogue> d) {
  router->callback_query(
      bot::F.data == d->profile.menu_trigger,
      [d](const bot::CallbackQuery& q, bot::FSMContext& s, host::Session session) {
        return process_callback_pay(*d, q, s, session);
      });
  router->callback_query(bot::F.data.startswith(d->profile.amount_callback_prefix),
                         [d](const bot::CallbackQuery& q, bot::FSMContext& s) {
                           return process_amount_selection(*d, q, s);
                         });
  router->callback_query(bot::F.data == d->profile.custom_amount_trigger,
                         [d](const bot::CallbackQuery& q, bot::FSMContext& s) {
                           return process_enter_custom_amount(*d, q, s);
                         });
  router->message(d->states.entering_custom_amount, [d](const bot::Message& m, bot::FSMContext& s) {
    return process_custom_amount_input(*d, m, s);
  });
  module.router = std::move(router);
  module.states = d->states.group;
}

}  // namespace topup
