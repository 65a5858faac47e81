#include "host/bot_framework/router.hpp"

namespace host::bot {

CallbackQueryHandler Router::callback_query(Filter filter, CallbackQueryHandler handler) {
  callbacks_.push_back({std::move(filter), [handler](const CallbackQuery& query, FSMContext& state,
                                                     Session) { return handler(query, state); }});
  return handler;
}

CallbackQuerySessionHandler Router::callback_query(Filter filter,
                                                   CallbackQuerySessionHandler handler) {
  callbacks_.push_back({std::move(filter), handler});
  return handler;
}

MessageHandler Router::message(Filter filter, MessageHandler handler) {
  messages_.push_back({std::move(filter), handler});
  return handler;
}

PreCheckoutQueryHandler Router::pre_checkout_query(Filter filter, PreCheckoutQueryHandler handler) {
  pre_checkouts_.push_back({std::move(filter), handler});
  return handler;
}

MessageHandler Router::successful_payment(Filter filter, MessageHandler handler) {
  paid_.push_back({std::move(filter), handler});
  return handler;
}

MessageHandler Router::refunded_payment(Filter filter, MessageHandler handler) {
  refunded_.push_back({std::move(filter), handler});
  return handler;
}

}  // namespace host::bot
