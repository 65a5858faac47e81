#pragma once
#include <functional>
#include <vector>

#include "host/async.hpp"
#include "host/bot_framework/filters.hpp"
#include "host/bot_framework/fsm_context.hpp"
#include "host/bot_framework/types.hpp"
#include "host/session.hpp"

namespace host::bot {

using CallbackQueryHandler = std::function<awaitable<void>(const CallbackQuery&, FSMContext&)>;
using CallbackQuerySessionHandler =
    std::function<awaitable<void>(const CallbackQuery&, FSMContext&, Session)>;
using MessageHandler = std::function<awaitable<void>(const Message&, FSMContext&)>;

// Handlers, each registered with exactly one filter. A registration without a state filter
// matches in every dialogue state.
class Router {
 public:
  struct CallbackQueryRegistration {
    Filter filter;
    CallbackQuerySessionHandler handler;
  };
  struct MessageRegistration {
    Filter filter;
    MessageHandler handler;
  };

  // Each registration returns the handler it was given.
  CallbackQueryHandler callback_query(Filter filter, CallbackQueryHandler handler);
  // A handler that also asks for the host's session.
  CallbackQuerySessionHandler callback_query(Filter filter, CallbackQuerySessionHandler handler);
  MessageHandler message(Filter filter, MessageHandler handler);

  const std::vector<CallbackQueryRegistration>& callback_queries() const { return callbacks_; }
  const std::vector<MessageRegistration>& messages() const { return messages_; }

 private:
  std::vector<CallbackQueryRegistration> callbacks_;
  std::vector<MessageRegistration> messages_;
};

}  // namespace host::bot
