#pragma once
#include <optional>
#include <string>

#include "host/account_store/account_store.hpp"
#include "host/app/outbox.hpp"
#include "host/modules/host_names.hpp"

namespace host::app {

// The message that tells a user their payment was credited: `text` with "{amount}" replaced by
// the amount. It is queued in the outbox in the credit's own transaction.
std::string payment_success_text(const std::string& text, double amount);

// handlers.payments.utils.send_payment_success_notification: the user's message is already queued
// with the credit, so this only wakes the outbox's sender, which sends it in the background; the
// provider's answer need not wait for Telegram.
names::SendPaymentSuccessNotification payment_success_notifier(Outbox& outbox);

}  // namespace host::app
