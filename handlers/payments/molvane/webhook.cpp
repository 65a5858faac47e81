#include "host/modules/plugin.hpp"

#include "handlers/payments/molvane/molvane.hpp"
#include "handlers/payments/molvane/signature.hpp"
#include "host/text/convert.hpp"
#include "host/text/digest.hpp"

namespace molvane {
namespace http = host::http;

host::awaitable<http::Response> yoomoney_webhook(const Module& m, const http::Request& request) {
  auto& logger = *m.host.logger;
  const auto data = request.post();
  // The whole form as JSON is worth building only for a log that shows it.
  if (logger.enabled(host::LogLevel::debug)) {
    logger.debug("Webhook event received: " + boost::json::serialize(data.to_json()));
  }

  const auto user_id_str = data.get("label");
  const auto amount_str = data.get("withdraw_amount");
  const auto notification_secret = topup::as_text(m.settings.YOOMONEY_SECRET_KEY);
  const auto sha1_hash = data.get("sha1_hash");

  const auto calculated_hash = host::sha1_hex(string_to_hash(data, notification_secret));
  if (!sha1_hash || !host::constant_time_equal(calculated_hash, *sha1_hash)) {
    logger.error("Проверка хэша не пройдена");
    co_return http::Response{.status = 400};
  }

  try {
    // An absent field is not a malformed number: it fails the request for the host to answer.
    if (!user_id_str || !amount_str) {
      throw std::invalid_argument(std::string("the signed notification has no ") +
                                  (user_id_str ? "withdraw_amount" : "label") + " field");
    }
    const auto user_id = host::parse_int(*user_id_str);
    const auto amount = host::parse_float(*amount_str);

    // The operation id is the key of the credit: a re-delivered notification credits nothing more.
    const auto operation_id = data.get("operation_id");
    if (!operation_id || operation_id->empty()) {
      throw std::invalid_argument("the signed notification has no operation_id to credit it by");
    }
    // A transfer the wallet has not accepted yet (held over the wallet's limit, or waiting for its
    // protection code) is money not received: it may still go back to the sender.
    if (data.get("unaccepted") == "true") {
      logger.warning("YooMoney transfer " + *operation_id + " (label " + *user_id_str +
                     ", amount " + *amount_str +
                     ") is not accepted by the wallet yet: not credited; credit it by hand once "
                     "it is accepted");
      co_return http::Response{.status = 200};
    }
    logger.debug("Payment succeeded for user_id: " + std::to_string(user_id) +
                 ", amount: " + host::render_float(amount));

    // Recorded and credited in one store transaction, then the user is told.
    host::store::PaymentRecord payment{.user_id = user_id,
                                       .amount = amount,
                                       .provider = kProvider,
                                       .provider_payment_id = *operation_id};
    const bool credited = co_await m.host.credit_payment(std::move(payment));
    if (credited) {
      co_await m.host.send_payment_success_notification(user_id, amount);
    }
  } catch (const host::ValueError& e) {
    logger.error(std::string("Ошибка конвертации user_id или amount: ") + e.what());
    co_return http::Response{.status = 400};
  }
  co_return http::Response{.status = 200};
}

}  // namespace molvane
