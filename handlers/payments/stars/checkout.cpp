#include "handlers/payments/stars/checkout.hpp"

#include "handlers/payments/stars/payload.hpp"

namespace stars {

std::optional<std::string> refusal(const CheckoutFacts& facts) {
  if (!facts.enabled) {
    return kDisabledText;
  }
  const auto order = read(facts.invoice_payload);
  if (!order) {
    return kNotOursText;
  }
  if (order->user_id != facts.payer) {
    return kOtherUserText;
  }
  if (facts.currency != "XTR" || facts.total_amount != order->stars) {
    return kMismatchText;
  }
  const auto issued = std::chrono::sys_seconds(std::chrono::seconds(order->issued));
  if (facts.now - issued > kInvoiceLifetime) {
    return kExpiredText;
  }
  return std::nullopt;
}

}  // namespace stars
