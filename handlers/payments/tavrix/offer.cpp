#include "host/modules/plugin.hpp"

#include <stdexcept>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "handlers/payments/tavrix/tavrix.hpp"
#include "handlers/payments/topup/offer.hpp"

namespace tavrix {
namespace bot = host::bot;
namespace json = boost::json;

namespace {

// A new random (version 4) UUID for every call.
std::string uuid4() {
  thread_local boost::uuids::random_generator generator;  // not safe to share between threads
  return boost::uuids::to_string(generator());
}

}  // namespace

json::object payment_request(const Module& m, std::int64_t amount, std::int64_t customer_id,
                             const std::string& customer_name) {
  const auto customer_email =
      std::to_string(customer_id) + "@" + topup::as_text(m.settings.YOOKASSA_RECEIPT_EMAIL_DOMAIN);
  const json::object money{{"value", std::to_string(amount)}, {"currency", "RUB"}};
  return {
      {"amount", money},
      {"confirmation",
       {{"type", "redirect"}, {"return_url", topup::as_text(m.settings.REDIRECT_LINK)}}},
      {"capture", true},
      {"description", "Пополнение баланса"},
      {"receipt",
       {{"customer",
         {{"full_name", customer_name}, {"email", customer_email}, {"phone", "79000000000"}}},
        {"items", json::array{json::object{{"description", "Пополнение баланса"},
                                           {"quantity", "1.00"},
                                           {"amount", money},
                                           {"vat_code", 1},
                                           {"payment_subject", "payment"},
                                           {"payment_mode", "full_payment"}}}}}},
      {"metadata", {{"user_id", customer_id}}},
  };
}

host::awaitable<void> send_payment_offer(const Module& m, const bot::Message& target,
                                         std::int64_t amount, std::int64_t customer_id,
                                         std::string customer_name) {
  auto request = payment_request(m, amount, customer_id, customer_name);
  const auto idempotency_key = uuid4();
  const auto payment = co_await m.Payment->create(std::move(request), idempotency_key);

  // A result without a status is a failure of the call (the typed path's guard answers it); a
  // status that is not the text "pending" is an answer to tell the user.
  if (!payment.fields().contains("status")) {
    throw std::out_of_range("the created payment has no 'status'");
  }
  if (payment.status() == "pending") {
    const auto& confirmation = payment.at("confirmation").as_object();
    const auto payment_url = std::string(confirmation.at("confirmation_url").as_string());
    const bot::InlineKeyboardMarkup confirm_keyboard{
        .inline_keyboard = {{{.text = m.captions.PAY, .url = payment_url}},
                            {{.text = m.captions.BACK, .callback_data = topup::kHostMenuData}}}};
    co_await target.answer(topup::offer_text(amount), confirm_keyboard);
  } else {
    co_await target.answer("Ошибка при создании платежа.");
  }
}

}  // namespace tavrix
