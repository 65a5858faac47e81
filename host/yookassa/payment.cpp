/*
 * Reads single fields out of a payment's JSON object and turns its user id and amount into
 * numbers. id, status and paid take a missing or mistyped field as no value or false, while
 * metadata and amount_value throw std::out_of_range when what they need isn't there. user_id_of
 * and roubles_of then convert what those two return.
 */
#include "host/yookassa/payment.hpp"

#include <cmath>
#include <stdexcept>

#include <boost/json/serialize.hpp>

#include "host/errors.hpp"
#include "host/text/convert.hpp"

namespace host::yookassa {

// The reference points into `fields_`, so it must not be used after the response is gone.
const boost::json::value& PaymentResponse::at(std::string_view key) const {
  const auto* value = fields_.if_contains(key);
  if (value == nullptr) {
    throw std::out_of_range("the payment has no '" + std::string(key) + "'");
  }
  return *value;
}

namespace {

std::optional<std::string> text_member(const boost::json::object& fields, std::string_view key) {
  const auto* value = fields.if_contains(key);
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  return std::string(value->get_string());
}

}  // namespace

std::optional<std::string> PaymentResponse::id() const {
  return text_member(fields_, "id");
}

std::optional<std::string> PaymentResponse::status() const {
  return text_member(fields_, "status");
}

// Only a JSON true counts; the text "true" or the number 1 gives false.
bool PaymentResponse::paid() const {
  const auto* value = fields_.if_contains("paid");
  return value != nullptr && value->is_bool() && value->get_bool();
}

// No value means the key is absent. A key holding JSON null comes back as a null value, which
// user_id_of reports differently.
std::optional<boost::json::value> PaymentResponse::metadata(std::string_view key) const {
  const auto& metadata = at("metadata");
  if (!metadata.is_object()) {
    throw std::out_of_range("the payment's metadata is not a mapping");
  }
  const auto* value = metadata.get_object().if_contains(key);
  return value == nullptr ? std::nullopt : std::optional(*value);
}

const boost::json::value& PaymentResponse::amount_value() const {
  const auto& amount = at("amount");
  const auto* value = amount.is_object() ? amount.get_object().if_contains("value") : nullptr;
  if (value == nullptr || value->is_null()) {
    throw std::out_of_range("the payment's amount has no 'value'");
  }
  return *value;
}

// Takes an integer or text. A parsed 42.0 is a double and is refused, as is a number above the
// int64 range, which Boost.JSON holds as uint64.
std::int64_t user_id_of(const std::optional<boost::json::value>& user_id) {
  if (!user_id) {
    throw std::out_of_range("the payment's metadata has no user_id");
  }
  const auto& value = *user_id;
  if (value.is_int64()) {
    return value.get_int64();
  }
  if (value.is_string()) {
    return parse_int(value.get_string());
  }
  if (value.is_null()) {
    throw std::invalid_argument("the payment's metadata user_id is null");
  }
  throw ValueError("the payment's metadata user_id is not an integer: " +
                   boost::json::serialize(value));
}

double roubles_of(const boost::json::value& value) {
  if (value.is_string()) {
    return parse_float(value.get_string());
  }
  if (value.is_number()) {
    const auto amount = value.to_number<double>();
    // A double can hold infinity or NaN, which must not pass as an amount.
    if (!std::isfinite(amount)) {
      throw ValueError("the payment's amount is not finite");
    }
    return amount;
  }
  throw ValueError("the payment's amount is not a number: " + boost::json::serialize(value));
}

}  // namespace host::yookassa
