#pragma once
// The Bot API's payment objects: the invoice a bot sends, the payment messages and the
// pre-checkout query Telegram sends back, and the bot's Star transactions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/bot_framework/keyboard.hpp"

namespace host::bot {

struct LabeledPrice {
  std::string label;
  std::int64_t amount = 0;  // in the currency's smallest units (whole Stars for "XTR")
};

// What sendInvoice sends into a chat: one product, its price and the bot's own payload.
struct Invoice {
  std::string title;        // 1-32 characters
  std::string description;  // 1-255 characters
  std::string payload;      // 1-128 bytes; the user never sees it
  std::string currency;     // "XTR" for Telegram Stars
  std::vector<LabeledPrice> prices;
  // Forwarded copies of an invoice with one show a link to the bot instead of a Pay button, so
  // that nobody else can pay it.
  std::optional<std::string> start_parameter;
  // None for Telegram Stars, which take no payment provider.
  std::optional<std::string> provider_token;
  // Without one Telegram shows a single Pay button; with one, its first button must pay.
  std::optional<InlineKeyboardMarkup> reply_markup;

  // The sum of the prices.
  std::int64_t total_amount() const;
};

// A service message's report of a payment the user made.
struct SuccessfulPayment {
  std::string currency;
  std::int64_t total_amount = 0;
  std::string invoice_payload;
  std::string telegram_payment_charge_id;  // Telegram's own key of the payment
  std::string provider_payment_charge_id;
};

// A service message's report of a payment given back to the user, by the bot or elsewhere.
struct RefundedPayment {
  std::string currency;
  std::int64_t total_amount = 0;
  std::string invoice_payload;
  std::string telegram_payment_charge_id;
  std::optional<std::string> provider_payment_charge_id;
};

// Who the other side of a Star transaction is: a user buying ("invoice_payment") or refunded, a
// withdrawal, Telegram...
struct TransactionPartner {
  std::string type;  // "user", "fragment", "telegram_ads", ...
  std::optional<std::string> transaction_type;
  std::optional<std::int64_t> user_id;
  std::optional<std::string> invoice_payload;
};

// One movement of the bot's Telegram Stars. An incoming payment of a user has `source`, and its id
// is the payment's telegram_payment_charge_id; a refund has `receiver`, and the id of the payment
// it gives back.
struct StarTransaction {
  std::string id;
  std::int64_t amount = 0;  // whole Stars
  std::int64_t date = 0;    // Unix seconds
  std::optional<TransactionPartner> source;
  std::optional<TransactionPartner> receiver;
};

// The Bot API's JSON of an invoice's parameters, for sendInvoice.
boost::json::object to_json(const Invoice& invoice);
// Readers of the Bot API's objects; each throws std::invalid_argument (or what Boost.JSON throws
// for a member of the wrong type) for one it cannot read.
SuccessfulPayment successful_payment_from_json(const boost::json::object& o);
RefundedPayment refunded_payment_from_json(const boost::json::object& o);
// A StarTransactions object: {"transactions": [...]}.
std::vector<StarTransaction> star_transactions_from_json(const boost::json::value& json);

}  // namespace host::bot
