/*
 * Builds a quick-pay link from the wallet, amount and customer id, and sends it to the chat as a
 * button under the offer text.
 */
#include "host/modules/plugin.hpp"

#include "handlers/payments/molvane/molvane.hpp"
#include "handlers/payments/topup/offer.hpp"

namespace molvane {
namespace bot = host::bot;

// The customer id travels in the link's label: amount 300 for customer 42 gives sum=300 and
// label=42. The inner lists of the keyboard are rows, so the two buttons stand one above the
// other.
host::awaitable<void> send_payment_offer(const Module& m, const bot::Message& target,
                                         std::int64_t amount, std::int64_t customer_id) {
  const auto account_id = topup::as_text(m.settings.YOOMONEY_ID);

  // The quick-pay form link, its parts joined as they are (nothing percent-encoded).
  const auto payment_url =
      topup::as_text(m.settings.YOOMONEY_QUICKPAY_URL) +
      "/quickpay/confirm.xml?receiver=" + account_id +
      "&quickpay-form=shop&targets=&sum=" + std::to_string(amount) +
      "&paymentType=PC&comment=Пополнение баланса&label=" + std::to_string(customer_id);

  const bot::InlineKeyboardMarkup confirm_keyboard{
      .inline_keyboard = {{{.text = "Пополнить", .url = payment_url}},
                          {{.text = "⬅️ Назад", .callback_data = topup::kHostMenuData}}}};

  co_await target.answer(topup::offer_text(amount), confirm_keyboard);
}

}  // namespace molvane
