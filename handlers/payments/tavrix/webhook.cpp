#include "host/modules/plugin.hpp"

#include "handlers/payments/tavrix/tavrix.hpp"
#include "host/text/convert.hpp"

namespace tavrix {
namespace http = host::http;
namespace json = boost::json;

namespace {

// The key of the credit: the id of the payment the API returned.
std::string credit_key(const host::yookassa::PaymentResponse& payment) {
  auto id = payment.id();
  if (!id) {
    throw std::out_of_range("the looked-up payment has no id");
  }
  return std::move(*id);
}

}  // namespace

host::awaitable<http::Response> yookassa_webhook(const Module& m, const http::Request& request) {
  auto& logger = *m.host.logger;
  const auto event = request.json();
  logger.info("Webhook event received: " + json::serialize(event));

  // Only the payment's id is taken from the notification; all else comes from the API.
  static const json::value kEmptyObject = json::object{};
  const auto* object_member = event.as_object().if_contains("object");
  const auto& payment_object = (object_member ? *object_member : kEmptyObject).as_object();
  const auto* payment_id_member = payment_object.if_contains("id");
  if (payment_id_member == nullptr || !topup::truthy(*payment_id_member)) {
    logger.error("Отсутствует ID платежа в запросе");
    co_return http::Response{.status = 400};
  }
  const auto payment_id = topup::as_text(*payment_id_member);

  try {
    const auto payment = co_await m.Payment->find_one(payment_id);
    logger.info("Проверка платежа через API Yookassa: " + json::serialize(payment.fields()));

    if (!(payment.status() == "succeeded" && payment.paid())) {
      logger.warning("Платеж с ID " + payment_id + " не завершён или не оплачен");
      co_return http::Response{.status = 400};
    }

    const auto user_id_str = payment.metadata("user_id");
    const auto& amount_str = payment.amount_value();
    try {
      const auto user_id = host::yookassa::user_id_of(user_id_str);
      const auto amount = host::yookassa::roubles_of(amount_str);
      logger.info("Payment succeeded for user_id: " + std::to_string(user_id) +
                  ", amount: " + host::render_float(amount));

      // Recorded and credited in one store transaction keyed by the id of the payment the API
      // returned, then the user is told; a re-delivered notification credits and tells nothing
      // more.
      host::store::PaymentRecord record{.user_id = user_id,
                                        .amount = amount,
                                        .provider = kProvider,
                                        .provider_payment_id = credit_key(payment)};
      const bool credited = co_await m.host.credit_payment(std::move(record));
      if (credited) {
        co_await m.host.send_payment_success_notification(user_id, amount);
      }
      co_return http::Response{.status = 200};
    } catch (const host::ValueError& e) {
      logger.error(std::string("Ошибка конвертации user_id или amount: ") + e.what());
      co_return http::Response{.status = 400};
    }
  } catch (const std::exception& e) {
    logger.error(std::string("Ошибка при проверке платежа: ") + e.what());
    co_return http::Response{.status = 500};
  }
}

}  // namespace tavrix
