#include "host/yookassa/payment.hpp"

#include <stdexcept>

namespace host::yookassa {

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

bool PaymentResponse::paid() const {
  const auto* value = fields_.if_contains("paid");
  return value != nullptr && value->is_bool() && value->get_bool();
}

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

}  // namespace host::yookassa
