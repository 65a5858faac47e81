#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// One page of GET /payments: the filters (the same on every page), the page size (1 to 100) and
// the previous page's next_cursor.
struct PaymentListRequest {
  std::optional<std::string> status;          // "succeeded"
  std::optional<std::string> created_at_gte;  // ISO 8601, inclusive
  std::size_t limit = 100;
  std::optional<std::string> cursor;
};

// A page of payments, newest first; the last page has no next_cursor.
struct PaymentList {
  std::vector<PaymentResponse> items;
  std::optional<std::string> next_cursor;
};

// The payments resource of the YooKassa API v3 over HTTPS (plain http for loopback only). Each
// call reads the credentials from `configuration` (filled once the YooKassa module loads, so
// after this client is made) and is made once: retrying is the caller's choice. An https API
// needs `tls`, the process's shared TLS context.
class ApiClient final : public Payment {
 public:
  ApiClient(executor ex, const Configuration& configuration,
            std::string api_url = "https://api.yookassa.ru/v3",
            std::chrono::milliseconds timeout = std::chrono::seconds(10),
            std::shared_ptr<http::TlsContext> tls = nullptr);

  awaitable<PaymentResponse> create(boost::json::object request,
                                    std::string idempotency_key) override;
  // Throws ApiError when the answer's payment has another id than the one asked for.
  awaitable<PaymentResponse> find_one(std::string payment_id) override;
  // GET /payments with the request's filters. Throws ApiError when the answer is not a list of
  // payment objects.
  awaitable<PaymentList> list_payments(PaymentListRequest request);

 private:
  // Sends the request with the credentials and returns the answer's JSON object.
  // `what` ("POST /payments") names the call in error texts.
  awaitable<boost::json::object> call(http::ClientRequest request, std::string what);

  const Configuration& configuration_;
  http::Client http_;
};

}  // namespace host::yookassa
