#include "host/app/host_menu.hpp"

#include "host/account_store/money.hpp"

namespace host::app {

namespace {

awaitable<void> show_start(store::AccountStore& store, const bot::Message& message) {
  const auto stored = co_await store.get_balance(message.chat.id);
  const double balance = stored.value_or(0.0);
  bot::InlineKeyboardBuilder builder;
  builder.row(bot::InlineKeyboardButton{.text = "💰 Пополнить баланс", .callback_data = "pay"});
  co_await message.answer("Ваш баланс: " + store::money_text(balance), builder.as_markup());
}

awaitable<void> show_methods(const std::vector<PaymentMethod>& methods,
                             const bot::Message& message) {
  // Without methods the keyboard would have no rows, so plain text goes out instead.
  if (methods.empty()) {
    co_await message.answer("Пополнение баланса сейчас недоступно.");
    co_return;
  }
  bot::InlineKeyboardBuilder builder;
  for (const auto& method : methods) {
    builder.row(
        bot::InlineKeyboardButton{.text = method.caption, .callback_data = method.callback_data});
  }
  co_await message.answer("Выберите способ пополнения:", builder.as_markup());
}

}  // namespace

std::shared_ptr<bot::Router> host_router(store::AccountStore& store,
                                         std::vector<PaymentMethod> methods,
                                         std::string paysupport) {
  auto router = std::make_shared<bot::Router>();
  auto shared_methods = std::make_shared<const std::vector<PaymentMethod>>(std::move(methods));
  router->message(bot::F.text == "/start",
                  [&store](const bot::Message& message, bot::FSMContext& state) -> awaitable<void> {
                    co_await state.clear_state();
                    co_await show_start(store, message);
                  });
  router->callback_query(
      bot::F.data == "pay",
      [shared_methods](const bot::CallbackQuery& query, bot::FSMContext&) -> awaitable<void> {
        co_await show_methods(*shared_methods, query.message.value());
      });
  router->message(bot::F.text == "/paysupport",
                  [paysupport = std::move(paysupport)](const bot::Message& message,
                                                       bot::FSMContext&) -> awaitable<void> {
                    co_await message.answer(paysupport);
                  });
  return router;
}

std::shared_ptr<bot::Router> fallback_router(Logger& log) {
  auto router = std::make_shared<bot::Router>();
  router->message(bot::Filter::NoState{},
                  [](const bot::Message& message, bot::FSMContext&) -> awaitable<void> {
                    co_await message.answer(std::string(kStartHint));
                  });
  router->pre_checkout_query(bot::Filter::Any{},
                             [&log](const bot::PreCheckoutQuery& query) -> awaitable<void> {
                               log.warning("Pre-checkout query " + query.id + " of user " +
                                           std::to_string(query.from_user.id) +
                                           " is for an invoice no loaded module takes (payload " +
                                           query.invoice_payload + "): declined");
                               co_await query.answer(false, std::string(kInvoiceNotTaken));
                             });
  router->successful_payment(
      bot::Filter::Any{}, [&log](const bot::Message& message, bot::FSMContext&) -> awaitable<void> {
        const auto& paid = *message.successful_payment;
        log.error("Telegram payment " + paid.telegram_payment_charge_id + " of " +
                  std::to_string(paid.total_amount) + " " + paid.currency + " by user " +
                  std::to_string(message.from_user ? message.from_user->id : message.chat.id) +
                  " (payload " + paid.invoice_payload +
                  ") is credited by no loaded module: credit it by hand or refund it");
        co_return;
      });
  router->refunded_payment(
      bot::Filter::Any{}, [&log](const bot::Message& message, bot::FSMContext&) -> awaitable<void> {
        const auto& back = *message.refunded_payment;
        log.error("Telegram refund of payment " + back.telegram_payment_charge_id + " (" +
                  std::to_string(back.total_amount) + " " + back.currency + ", payload " +
                  back.invoice_payload +
                  ") is debited by no loaded module: take it from the balance by hand");
        co_return;
      });
  return router;
}

}  // namespace host::app
