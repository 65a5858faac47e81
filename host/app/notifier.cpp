#include "host/app/notifier.hpp"

#include "host/account_store/money.hpp"

namespace host::app {

std::string payment_success_text(const std::string& text, double amount) {
  std::string message = text;
  const std::string placeholder = "{amount}";
  if (const auto at = message.find(placeholder); at != std::string::npos) {
    message.replace(at, placeholder.size(), store::roubles_text(amount));
  }
  return message;
}

names::SendPaymentSuccessNotification payment_success_notifier(Outbox& outbox) {
  return [&outbox](std::int64_t, double) -> awaitable<void> {
    outbox.wake();
    co_return;
  };
}

}  // namespace host::app
