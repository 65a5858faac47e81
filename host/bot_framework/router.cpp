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

}  // namespace host::bot
