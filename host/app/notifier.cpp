#include "host/app/notifier.hpp"

#include "host/text/convert.hpp"

namespace host::app {

names::SendPaymentSuccessNotification payment_success_notifier(Outbox& outbox, std::string text) {
  return [&outbox, text = std::move(text)](std::int64_t user_id, double amount) -> awaitable<void> {
    std::string message = text;
    const std::string placeholder = "{amount}";
    if (const auto at = message.find(placeholder); at != std::string::npos) {
      message.replace(at, placeholder.size(), render_float(amount));
    }
    outbox.post(user_id, std::move(message));
    co_return;
  };
}

}  // namespace host::app
