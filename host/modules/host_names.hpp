#pragma once
// The typed names of the host modules that plug-in modules import, and the builder of the
// standard host namespace.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/account_store/account_store.hpp"
#include "host/async.hpp"
#include "host/bot_framework/transport.hpp"
#include "host/logger/logger.hpp"
#include "host/modules/host_namespace.hpp"
#include "host/session.hpp"

namespace host {
namespace yookassa {
class Payment;
struct Configuration;
}  // namespace yookassa

namespace names {
// database
using GetKeyCount = std::function<awaitable<std::int64_t>(std::int64_t tg_id)>;
using CheckConnectionExists = std::function<awaitable<bool>(std::int64_t tg_id)>;
using AddConnection =
    std::function<awaitable<void>(std::int64_t tg_id, double balance, int trial, Session session)>;
using AddPayment = std::function<awaitable<void>(
    std::int64_t user_id, double amount, std::string provider, std::string provider_payment_id)>;
using UpdateBalance = std::function<awaitable<void>(std::int64_t user_id, double amount)>;
using CreditPayment = std::function<awaitable<bool>(store::PaymentRecord payment)>;
using FindPayment = std::function<awaitable<std::optional<store::StoredPayment>>(
    std::string provider, std::string provider_payment_id)>;
using RefundPayment = std::function<awaitable<store::RefundResult>(store::RefundRecord refund)>;
// handlers.payments.utils
using SendPaymentSuccessNotification =
    std::function<awaitable<void>(std::int64_t user_id, double amount)>;
// logger
using LoggerRef = std::reference_wrapper<Logger>;
// telegram: the bot, for what a module asks of Telegram outside an update's handler
using BotRef = std::reference_wrapper<bot::BotTransport>;
// yookassa
using ConfigurationRef = std::reference_wrapper<yookassa::Configuration>;
using PaymentRef = std::reference_wrapper<yookassa::Payment>;
}  // namespace names

// The message a credited payment's user gets, queued with the credit; none for no message.
using SuccessMessage = std::function<std::optional<std::string>(const store::PaymentRecord&)>;

// Told of each credit_payment the store decided: credited, credited before, or a conflict. What it
// throws is dropped: once the store has decided, nothing can fail the module's call.
using CreditObserver = std::function<void(const store::PaymentRecord&, store::CreditOutcome)>;

// Told of each refund_payment the store decided; what it throws is dropped, as for a credit.
using RefundObserver = std::function<void(const store::RefundRecord&, const store::RefundResult&)>;

// Binds the store's operations as the `database` module's names; credit_payment queues the
// payment's success message with its credit, and tells `credited` how it ended; refund_payment
// tells `refunded`.
void add_database_module(HostNamespace& ns, store::AccountStore& store,
                         SuccessMessage success_message = {}, CreditObserver credited = {},
                         RefundObserver refunded = {});

}  // namespace host
