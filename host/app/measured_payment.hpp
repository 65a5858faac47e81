#pragma once
#include <functional>

#include "host/app/host_metrics.hpp"
#include "host/yookassa/payment.hpp"

namespace host::app {

// The YooKassa payments resource the modules call, counted and timed by the API operation
// ("create_payment", "get_payment") and outcome: "ok", "refused" (YooKassa answered with an error)
// or "unreachable" (no answer came). `api` gives the client each call goes to, so that a host
// whose modules never call YooKassa never makes one.
class MeasuredPayment final : public yookassa::Payment {
 public:
  MeasuredPayment(std::function<yookassa::Payment&()> api, HostMetrics& metrics)
      : api_(std::move(api)), metrics_(metrics) {}

  awaitable<yookassa::PaymentResponse> create(boost::json::object request,
                                              std::string idempotency_key) override;
  awaitable<yookassa::PaymentResponse> find_one(std::string payment_id) override;

 private:
  std::function<yookassa::Payment&()> api_;
  HostMetrics& metrics_;
};

}  // namespace host::app
