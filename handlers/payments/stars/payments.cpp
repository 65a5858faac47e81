#include "host/modules/plugin.hpp"

#include <chrono>

#include "handlers/payments/stars/checkout.hpp"
#include "handlers/payments/stars/payload.hpp"
#include "handlers/payments/stars/stars.hpp"
#include "host/account_store/money.hpp"
#include "host/text/convert.hpp"

namespace stars {
namespace bot = host::bot;

namespace {

constexpr const char* kNotCreditedText =
    "Оплата получена, но не может быть зачислена автоматически. Напишите /paysupport, и мы "
    "разберёмся.";

std::int64_t payer_of(const bot::Message& message) {
  return message.from_user ? message.from_user->id : message.chat.id;
}

}  // namespace

bool Module::enabled() const {
  const auto flag = config->find("STARS_ENABLE");
  return flag && topup::truthy(*flag);
}

std::string refund_text(double roubles) {
  return "Оплата звёздами возвращена: с баланса списано " + host::store::roubles_text(roubles) +
         " ₽.";
}

host::awaitable<void> answer_pre_checkout(const Module& m, const bot::PreCheckoutQuery& query) {
  const auto declined =
      refusal({.enabled = m.enabled(),
               .payer = query.from_user.id,
               .currency = query.currency,
               .total_amount = query.total_amount,
               .invoice_payload = query.invoice_payload,
               .now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())});
  const auto which = "Pre-checkout query " + query.id + " of user " +
                     std::to_string(query.from_user.id) + " (" +
                     std::to_string(query.total_amount) + " " + query.currency + ", payload " +
                     query.invoice_payload + ")";
  if (declined) {
    m.host.logger->warning(which + " declined: " + *declined);
  } else {
    m.host.logger->info(which + " accepted");
  }
  co_await query.answer(!declined, declined);
}

host::awaitable<void> credit_payment(const Module& m, const bot::Message& message) {
  auto& logger = *m.host.logger;
  const auto& paid = message.successful_payment.value();
  const auto payer = payer_of(message);
  const auto which = "Stars payment " + paid.telegram_payment_charge_id + " of user " +
                     std::to_string(payer) + " (" + std::to_string(paid.total_amount) + " " +
                     paid.currency + ", payload " + paid.invoice_payload + ")";
  logger.info(which + " received");

  // Checked again: the Stars are taken, so a payment that does not match its invoice goes to the
  // operator instead of into a balance.
  const auto order = read(paid.invoice_payload);
  if (!order || order->user_id != payer || paid.currency != kCurrency ||
      paid.total_amount != order->stars) {
    logger.error(which +
                 " does not match the invoice it pays: not credited. Refund it "
                 "(topup-bot refund --provider stars --payment-id " +
                 paid.telegram_payment_charge_id + ") or credit it by hand");
    co_await message.answer(kNotCreditedText);
    co_return;
  }

  const auto amount = static_cast<double>(order->roubles);
  logger.info("Payment succeeded for user_id: " + std::to_string(order->user_id) +
              ", amount: " + host::render_float(amount));
  host::store::PaymentRecord record{.user_id = order->user_id,
                                    .amount = amount,
                                    .provider = kProvider,
                                    .provider_payment_id = paid.telegram_payment_charge_id};
  bool credited = false;
  std::optional<std::string> failure;
  try {
    credited = co_await m.host.credit_payment(std::move(record));
  } catch (const host::store::CreditConflict& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    // Telegram does not send the payment again: it waits in the bot's Star transactions.
    failure = std::string(e.what()) +
              ". topup-bot reconcile stars --apply credits it once the cause is fixed";
  }
  if (failure) {
    logger.error("Ошибка при зачислении платежа: " + *failure);
    co_return;
  }
  if (credited) {
    co_await m.host.send_payment_success_notification(order->user_id, amount);
  }
}

host::awaitable<void> debit_refund(const Module& m, const bot::Message& message) {
  auto& logger = *m.host.logger;
  const auto& back = message.refunded_payment.value();
  logger.info("Stars refund of payment " + back.telegram_payment_charge_id + " (" +
              std::to_string(back.total_amount) + " " + back.currency + ", payload " +
              back.invoice_payload + ") received");
  // The refund takes what the payment was credited with; the user's message says how much.
  const auto credited = co_await m.find_payment(kProvider, back.telegram_payment_charge_id);
  host::store::RefundRecord refund{.provider = kProvider,
                                   .provider_payment_id = back.telegram_payment_charge_id,
                                   .reason = "refunded in Telegram"};
  if (credited) {
    refund.message = refund_text(credited->amount);
  }
  co_await m.refund_payment(std::move(refund));
}

}  // namespace stars
