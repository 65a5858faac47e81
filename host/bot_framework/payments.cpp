#include "host/bot_framework/payments.hpp"

#include <stdexcept>

#include <boost/json.hpp>

namespace host::bot {
namespace json = boost::json;

namespace {

std::string text(const json::object& o, std::string_view key) {
  return std::string(o.at(key).as_string());
}

std::optional<std::string> optional_text(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v != nullptr && v->is_string()) {
    return std::string(v->get_string());
  }
  return std::nullopt;
}

std::int64_t integer(const json::object& o, std::string_view key) {
  return json::value_to<std::int64_t>(o.at(key));
}

TransactionPartner partner_from_json(const json::object& o) {
  TransactionPartner partner{.type = text(o, "type"),
                             .transaction_type = optional_text(o, "transaction_type"),
                             .invoice_payload = optional_text(o, "invoice_payload")};
  if (const auto* user = o.if_contains("user"); user != nullptr && user->is_object()) {
    partner.user_id = integer(user->get_object(), "id");
  }
  return partner;
}

std::optional<TransactionPartner> optional_partner(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v != nullptr && v->is_object()) {
    return partner_from_json(v->get_object());
  }
  return std::nullopt;
}

}  // namespace

std::int64_t Invoice::total_amount() const {
  std::int64_t total = 0;
  for (const auto& price : prices) {
    total += price.amount;
  }
  return total;
}

json::object to_json(const Invoice& invoice) {
  json::array prices;
  for (const auto& price : invoice.prices) {
    prices.push_back(json::object{{"label", price.label}, {"amount", price.amount}});
  }
  json::object params{{"title", invoice.title},
                      {"description", invoice.description},
                      {"payload", invoice.payload},
                      {"currency", invoice.currency},
                      {"prices", std::move(prices)}};
  if (invoice.start_parameter) {
    params["start_parameter"] = *invoice.start_parameter;
  }
  if (invoice.provider_token) {
    params["provider_token"] = *invoice.provider_token;
  }
  if (invoice.reply_markup) {
    params["reply_markup"] = to_json(*invoice.reply_markup);
  }
  return params;
}

SuccessfulPayment successful_payment_from_json(const json::object& o) {
  return {
      .currency = text(o, "currency"),
      .total_amount = integer(o, "total_amount"),
      .invoice_payload = text(o, "invoice_payload"),
      .telegram_payment_charge_id = text(o, "telegram_payment_charge_id"),
      .provider_payment_charge_id = optional_text(o, "provider_payment_charge_id").value_or("")};
}

RefundedPayment refunded_payment_from_json(const json::object& o) {
  return {.currency = text(o, "currency"),
          .total_amount = integer(o, "total_amount"),
          .invoice_payload = text(o, "invoice_payload"),
          .telegram_payment_charge_id = text(o, "telegram_payment_charge_id"),
          .provider_payment_charge_id = optional_text(o, "provider_payment_charge_id")};
}

std::vector<StarTransaction> star_transactions_from_json(const json::value& json) {
  const auto* object = json.if_object();
  const auto* list = object != nullptr ? object->if_contains("transactions") : nullptr;
  if (list == nullptr || !list->is_array()) {
    throw std::invalid_argument("not a StarTransactions object: it has no list of transactions");
  }
  std::vector<StarTransaction> transactions;
  for (const auto& item : list->get_array()) {
    const auto& t = item.as_object();
    transactions.push_back({.id = text(t, "id"),
                            .amount = integer(t, "amount"),
                            .date = integer(t, "date"),
                            .source = optional_partner(t, "source"),
                            .receiver = optional_partner(t, "receiver")});
  }
  return transactions;
}

}  // namespace host::bot
