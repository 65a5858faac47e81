#pragma once
#include <string>

#include "host/app/outbox.hpp"
#include "host/modules/host_names.hpp"

namespace host::app {

// handlers.payments.utils.send_payment_success_notification: tells the user, in their chat, that
// the amount was credited. `text` holds "{amount}" where the amount goes. The message is handed
// to the outbox and sent in the background: the credit is already durable, and the provider's
// answer need not wait for Telegram.
names::SendPaymentSuccessNotification payment_success_notifier(Outbox& outbox, std::string text);

}  // namespace host::app
