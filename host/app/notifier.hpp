#pragma once
#include <string>

#include "host/bot_framework/transport.hpp"
#include "host/modules/host_names.hpp"

namespace host::app {

// handlers.payments.utils.send_payment_success_notification: tells the user, in their chat, that
// the amount was credited. `text` holds "{amount}" where the amount goes.
names::SendPaymentSuccessNotification payment_success_notifier(bot::BotTransport& transport,
                                                               std::string text);

}  // namespace host::app
