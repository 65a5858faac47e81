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
                                         std::vector<PaymentMethod> methods) {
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
  return router;
}

std::shared_ptr<bot::Router> fallback_router() {
  auto router = std::make_shared<bot::Router>();
  router->message(bot::Filter::NoState{},
                  [](const bot::Message& message, bot::FSMContext&) -> awaitable<void> {
                    co_await message.answer(std::string(kStartHint));
                  });
  return router;
}

}  // namespace host::app
