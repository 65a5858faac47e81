#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/async.hpp"

namespace host::yookassa {

// The shop's credentials for the YooKassa API, set once when the YooKassa module loads and read
// by every call the client makes.
struct Configuration {
  std::string account_id;  // the shop id
  std::string secret_key;
};

// A payment object as the YooKassa API returned it.
class PaymentResponse {
 public:
  PaymentResponse() = default;
  explicit PaymentResponse(boost::json::object fields) : fields_(std::move(fields)) {}

  const boost::json::object& fields() const { return fields_; }
  // The member of that name; std::out_of_range naming it when the payment has none.
  const boost::json::value& at(std::string_view key) const;

  // The payment's own id; no value when it has none or it is not a text.
  std::optional<std::string> id() const;
  // "pending", "succeeded", ...; no value when absent or not a text, which equals no status.
  std::optional<std::string> status() const;
  // True only when "paid" is the JSON true: 0, "" or an absent "paid" is not paid.
  bool paid() const;
  // metadata[key], no value when the metadata has no such key; std::out_of_range when the
  // payment has no metadata at all.
  std::optional<boost::json::value> metadata(std::string_view key) const;
  // amount["value"]; std::out_of_range when absent or null: an amount with no value is no amount.
  const boost::json::value& amount_value() const;

 private:
  boost::json::object fields_;
};

// The user a payment's metadata "user_id" names, as a credit reads it: an integer as it is, a text
// converted. ValueError when it is neither; std::out_of_range when absent and
// std::invalid_argument when null, since a payment with no user is no conversion fault.
std::int64_t user_id_of(const std::optional<boost::json::value>& user_id);

// The roubles of an amount's "value", as a credit reads them: a number as it is, a text
// converted. ValueError when it is neither or not finite.
double roubles_of(const boost::json::value& value);

// The YooKassa API's payments resource.
class Payment {
 public:
  virtual ~Payment() = default;
  // POST /payments with the request as its JSON body and the key as Idempotence-Key.
  virtual awaitable<PaymentResponse> create(boost::json::object request,
                                            std::string idempotency_key) = 0;
  // GET /payments/{payment_id}.
  virtual awaitable<PaymentResponse> find_one(std::string payment_id) = 0;
};

}  // namespace host::yookassa
