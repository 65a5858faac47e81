#include "host/modules/plugin.hpp"

#include <chrono>

#include "handlers/payments/stars/payload.hpp"
#include "handlers/payments/stars/stars.hpp"

namespace stars {
namespace bot = host::bot;

host::awaitable<void> send_invoice(const Module& m, const bot::Message& target, std::int64_t amount,
                                   std::int64_t customer_id) {
  if (!m.rate) {
    throw std::invalid_argument("STARS_RUB_PER_STAR is not set: there is no price in Stars");
  }
  const auto price = stars_for(amount, *m.rate);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto title = "Пополнение баланса";
  bot::Invoice invoice{
      .title = title,
      .description = "Пополнение баланса на " + std::to_string(amount) +
                     " ₽: " + std::to_string(price) + " ⭐ по курсу " + m.rate->roubles_text() +
                     " ₽ за звезду.",
      .payload = issue({.user_id = customer_id,
                        .roubles = amount,
                        .stars = price,
                        .issued = now.time_since_epoch().count()}),
      .currency = kCurrency,
      .prices = {{.label = title, .amount = price}},
      // Forwarded copies show a link to the bot instead of a Pay button: only this chat pays.
      .start_parameter = "topup",
      .reply_markup = bot::InlineKeyboardMarkup{
          .inline_keyboard = {
              {{.text = "Оплатить " + std::to_string(price) + " ⭐", .pay = true}},
              {{.text = "⬅️ Назад", .callback_data = topup::kHostMenuData}}}}};
  m.host.logger->info("Invoice for user " + std::to_string(customer_id) + ": " +
                      std::to_string(amount) + " ₽, " + std::to_string(price) + " XTR, payload " +
                      invoice.payload);
  co_await target.answer_invoice(std::move(invoice));
}

}  // namespace stars
