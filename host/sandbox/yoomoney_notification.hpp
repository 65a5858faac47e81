#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::sandbox {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// An incoming wallet transfer as YooMoney reports it to the receiver's notification URL.
struct YooMoneyTransfer {
  std::string operation_id;
  std::string amount;    // "300.00": credited to the receiver, and debited from the sender
  std::string datetime;  // RFC 3339, "2026-01-31T12:00:00Z"
  std::string sender;    // the sender's wallet number
  std::string label;     // the quick-pay form's label
};

// SHA-1 (lowercase hex) of
// notification_type&operation_id&amount&currency&datetime&sender&codepro&secret&label,
// YooMoney's rule for a notification's sha1_hash.
std::string yoomoney_sha1(std::string_view notification_type, std::string_view operation_id,
                          std::string_view amount, std::string_view currency,
                          std::string_view datetime, std::string_view sender,
                          std::string_view codepro, std::string_view secret,
                          std::string_view label);

// The p2p-incoming notification of the transfer (currency 643, codepro false), signed with the
// wallet's notification secret.
FormFields p2p_incoming_notification(const YooMoneyTransfer& transfer, std::string_view secret);

// The fields as an application/x-www-form-urlencoded body: everything but unreserved characters
// is percent-encoded, so "+" and "&" inside values arrive as they were.
std::string form_body(const FormFields& fields);

}  // namespace host::sandbox
