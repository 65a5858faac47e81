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
using PreCheckoutQueryHandler = std::function<awaitable<void>(const PreCheckoutQuery&)>;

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
  struct PreCheckoutQueryRegistration {
    Filter filter;
    PreCheckoutQueryHandler handler;
  };

  // Each registration returns the handler it was given.
  CallbackQueryHandler callback_query(Filter filter, CallbackQueryHandler handler);
  // A handler that also asks for the host's session.
  CallbackQuerySessionHandler callback_query(Filter filter, CallbackQuerySessionHandler handler);
  // Messages other than the payment messages below, which these registrations never see.
  MessageHandler message(Filter filter, MessageHandler handler);
  // A pre-checkout query: its handler runs at once, outside its chat's order (Telegram waits 10 s
  // for the answer) and with no dialogue state.
  PreCheckoutQueryHandler pre_checkout_query(Filter filter, PreCheckoutQueryHandler handler);
  // The service messages about a payment made and a payment given back.
  MessageHandler successful_payment(Filter filter, MessageHandler handler);
  MessageHandler refunded_payment(Filter filter, MessageHandler handler);

  const std::vector<CallbackQueryRegistration>& callback_queries() const { return callbacks_; }
  const std::vector<MessageRegistration>& messages() const { return messages_; }
  const std::vector<PreCheckoutQueryRegistration>& pre_checkout_queries() const {
    return pre_checkouts_;
  }
  const std::vector<MessageRegistration>& successful_payments() const { return paid_; }
  const std::vector<MessageRegistration>& refunded_payments() const { return refunded_; }

 private:
  std::vector<CallbackQueryRegistration> callbacks_;
  std::vector<MessageRegistration> messages_;
  std::vector<PreCheckoutQueryRegistration> pre_checkouts_;
  std::vector<MessageRegistration> paid_;
  std::vector<MessageRegistration> refunded_;
};

}  // namespace host::bot
