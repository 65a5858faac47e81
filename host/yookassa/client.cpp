#include "host/yookassa/client.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include "host/yookassa/basic_auth.hpp"

namespace host::yookassa {
namespace {

namespace json = boost::json;

// The payment id as one path segment: everything outside the unreserved characters is escaped,
// so "/", "?", "#" and "%" in an id never change the path. A segment "." or ".." would still be
// a dot segment that a proxy may resolve, and an empty one names the collection: those are refused.
std::string path_segment(const std::string& id) {
  if (id.empty() || id == "." || id == "..") {
    throw ApiError("YooKassa payment id '" + id + "' is not a valid payment id", 0);
  }
  return boost::urls::encode(id, boost::urls::unreserved_chars);
}

// "<description> (<code>)" from a YooKassa error body, or nothing when the body is not one.
std::string error_detail(const std::string& body) {
  boost::system::error_code ec;
  const auto parsed = json::parse(body, ec);
  if (ec || !parsed.is_object()) {
    return {};
  }
  const auto& error = parsed.get_object();
  const auto text = [&](std::string_view key) -> std::string {
    const auto* value = error.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->get_string())
                                                  : std::string();
  };
  const auto description = text("description");
  const auto code = text("code");
  if (description.empty() && code.empty()) {
    return {};
  }
  return code.empty() ? description : description + " (" + code + ")";
}

}  // namespace

ApiClient::ApiClient(executor ex, const Configuration& configuration, std::string api_url,
                     std::chrono::milliseconds timeout)
    : configuration_(configuration), http_(std::move(ex), std::move(api_url), timeout) {}

awaitable<PaymentResponse> ApiClient::create(json::object request, std::string idempotency_key) {
  http::ClientRequest message;
  message.method = "POST";
  message.target = "/payments";
  message.headers.emplace_back("Idempotence-Key", std::move(idempotency_key));
  message.idempotent = true;  // the key makes YooKassa answer a repeat with the first payment
  message.headers.emplace_back("Content-Type", "application/json");
  // Serialized as given: the members keep the caller's order.
  message.body = json::serialize(request);
  auto payment = co_await call(std::move(message), "POST /payments");
  co_return PaymentResponse(std::move(payment));
}

awaitable<PaymentResponse> ApiClient::find_one(std::string payment_id) {
  http::ClientRequest message;
  message.method = "GET";
  message.target = "/payments/" + path_segment(payment_id);
  std::string what = "GET " + message.target;
  auto fields = co_await call(std::move(message), what);
  const PaymentResponse payment(std::move(fields));
  // The credit is keyed by the payment's id: a lookup that resolved the id to a payment of
  // another id (another spelling of it, say) would let one payment be credited under two keys.
  if (payment.id() != payment_id) {
    throw ApiError("YooKassa " + what + " answered a payment with another id (" +
                       payment.id().value_or("none") + ")",
                   200);
  }
  co_return payment;
}

awaitable<PaymentList> ApiClient::list_payments(PaymentListRequest request) {
  if (request.limit < 1 || request.limit > 100) {
    throw std::invalid_argument("a YooKassa list page holds 1 to 100 payments, not " +
                                std::to_string(request.limit));
  }
  boost::urls::url target("/payments");
  auto params = target.params();
  if (request.status) {
    params.append({"status", *request.status});
  }
  if (request.created_at_gte) {
    params.append({"created_at.gte", *request.created_at_gte});
  }
  params.append({"limit", std::to_string(request.limit)});
  if (request.cursor) {
    params.append({"cursor", *request.cursor});
  }
  http::ClientRequest message;
  message.method = "GET";
  message.target = std::string(target.encoded_target());
  auto answer = co_await call(std::move(message), "GET /payments");

  auto* items = answer.if_contains("items");
  if (items == nullptr || !items->is_array()) {
    throw ApiError("YooKassa GET /payments answered something other than a list", 200);
  }
  PaymentList list;
  for (auto& item : items->get_array()) {
    if (!item.is_object()) {
      throw ApiError("YooKassa GET /payments answered a list item that is not a payment", 200);
    }
    list.items.emplace_back(std::move(item.get_object()));
  }
  if (const auto* next = answer.if_contains("next_cursor"); next != nullptr && next->is_string()) {
    if (!next->get_string().empty()) {
      list.next_cursor = std::string(next->get_string());
    }
  }
  co_return list;
}

awaitable<json::object> ApiClient::call(http::ClientRequest request, std::string what) {
  // Read now, not at construction: the module fills the configuration after the host made this.
  request.headers.emplace_back(
      "Authorization", basic_authorization(configuration_.account_id, configuration_.secret_key));
  request.headers.emplace_back("Accept", "application/json");

  http::ClientResponse response;
  try {
    response = co_await http_.request(std::move(request));
  } catch (const http::ClientError& e) {
    throw ApiError("YooKassa " + what + " failed: " + e.what(), 0);
  }

  const auto status = response.status;
  if (status == 202) {
    // Accepted but not finished: the result is unknown until the same request is made again.
    throw ApiError("YooKassa " + what + " answered 202: the request is still being processed",
                   status);
  }
  if (status < 200 || status > 299) {
    const auto detail = error_detail(response.body);
    throw ApiError("YooKassa " + what + " answered " + std::to_string(status) +
                       (detail.empty() ? std::string() : ": " + detail),
                   status);
  }
  boost::system::error_code ec;
  auto parsed = json::parse(response.body, ec);
  if (ec || !parsed.is_object()) {
    throw ApiError("YooKassa " + what + " answered with a body that is not a JSON object", status);
  }
  co_return std::move(parsed.get_object());
}

}  // namespace host::yookassa
