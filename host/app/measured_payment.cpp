#include "host/app/measured_payment.hpp"

#include "host/yookassa/client.hpp"

namespace host::app {
namespace {

std::string_view outcome_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const yookassa::ApiError& e) {
    return e.status() == 0 ? "unreachable" : "refused";
  } catch (...) {
    return "unreachable";
  }
}

// Runs the call, tells the metrics how it went, and gives its result or its failure.
template <class Call>
awaitable<yookassa::PaymentResponse> measured(HostMetrics& metrics, std::string_view method,
                                              Call call) {
  const auto began = std::chrono::steady_clock::now();
  std::exception_ptr error;
  try {
    auto payment = co_await call();
    metrics.yookassa_call(method, "ok", std::chrono::steady_clock::now() - began);
    co_return payment;
  } catch (...) {
    error = std::current_exception();
  }
  metrics.yookassa_call(method, outcome_of(error), std::chrono::steady_clock::now() - began);
  std::rethrow_exception(error);
}

}  // namespace

awaitable<yookassa::PaymentResponse> MeasuredPayment::create(boost::json::object request,
                                                             std::string idempotency_key) {
  return measured(metrics_, "create_payment",
                  [this, request = std::move(request), key = std::move(idempotency_key)]() mutable {
                    return api_().create(std::move(request), std::move(key));
                  });
}

awaitable<yookassa::PaymentResponse> MeasuredPayment::find_one(std::string payment_id) {
  return measured(metrics_, "get_payment", [this, id = std::move(payment_id)]() mutable {
    return api_().find_one(std::move(id));
  });
}

}  // namespace host::app
