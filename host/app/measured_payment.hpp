#pragma once
#include "host/app/host_metrics.hpp"
#include "host/yookassa/payment.hpp"

namespace host::app {

// The YooKassa payments resource the modules call, counted and timed by the API operation
// ("create_payment", "get_payment") and outcome: "ok", "refused" (YooKassa answered with an error)
// or "unreachable" (no answer came).
class MeasuredPayment final : public yookassa::Payment {
 public:
  MeasuredPayment(yookassa::Payment& api, HostMetrics& metrics) : api_(api), metrics_(metrics) {}

  awaitable<yookassa::PaymentResponse> create(boost::json::object request,
                                              std::string idempotency_key) override;
  awaitable<yookassa::PaymentResponse> find_one(std::string payment_id) override;

 private:
  yookassa::Payment& api_;
  HostMetrics& metrics_;
};

}  // namespace host::app
