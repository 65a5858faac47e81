#pragma once
#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/json/object.hpp>

#include "host/async.hpp"
#include "host/http/client.hpp"
#include "host/yookassa/payment.hpp"

namespace host::yookassa {

// A YooKassa call that did not give a payment. status() is the HTTP status of the answer, 0 when
// none came (time-out, connection or TLS failure). The text names the method and the resource,
// never the credentials.
class ApiError : public std::runtime_error {
 public:
  ApiError(const std::string& message, unsigned status)
      : std::runtime_error(message), status_(status) {}

  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

// The payments resource of the YooKassa API v3 over HTTPS (plain http for loopback only). Each
// call reads the credentials from `configuration` (filled once the YooKassa module loads, so
// after this client is made) and is made once: retrying is the caller's choice.
class ApiClient final : public Payment {
 public:
  ApiClient(executor ex, const Configuration& configuration,
            std::string api_url = "https://api.yookassa.ru/v3",
            std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Trusts only the certificates in this PEM file (for a test or sandbox API over https).
  void set_ca_file(const std::string& path) { http_.set_ca_file(path); }

  awaitable<PaymentResponse> create(boost::json::object request,
                                    std::string idempotency_key) override;
  // Throws ApiError when the answer's payment has another id than the one asked for.
  awaitable<PaymentResponse> find_one(std::string payment_id) override;

 private:
  // Sends the request with the credentials and turns the answer into a payment.
  // `what` ("POST /payments") names the call in error texts.
  awaitable<PaymentResponse> call(http::ClientRequest request, std::string what);

  const Configuration& configuration_;
  http::Client http_;
};

}  // namespace host::yookassa
