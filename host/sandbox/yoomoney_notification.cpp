/*
 * Builds the notification a wallet sends for an incoming transfer. p2p_incoming_notification signs
 * the transfer's values with yoomoney_sha1 and lists them with the hash as ordered fields, which
 * form_body then encodes for the POST. The hash covers the values before encoding, so a receiver
 * has to decode the body before checking it.
 */
#include "host/sandbox/yoomoney_notification.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "host/text/digest.hpp"

namespace host::sandbox {

std::string yoomoney_sha1(std::string_view notification_type, std::string_view operation_id,
                          std::string_view amount, std::string_view currency,
                          std::string_view datetime, std::string_view sender,
                          std::string_view codepro, std::string_view secret,
                          std::string_view label) {
  std::string text;
  for (const auto part :
       {notification_type, operation_id, amount, currency, datetime, sender, codepro, secret}) {
    // Each of the eight parts is followed by '&' and the label is added bare, so an empty label
    // leaves the text ending in '&'. Changing the order or dropping an empty part changes the
    // hash.
    text.append(part).push_back('&');
  }
  text.append(label);

  return sha1_hex(text);
}

FormFields p2p_incoming_notification(const YooMoneyTransfer& transfer, std::string_view secret) {
  // These constants feed both the hash and the fields, so what is signed and what is sent cannot
  // drift apart.
  const std::string type = "p2p-incoming";
  const std::string currency = "643";
  const std::string codepro = "false";
  auto hash = yoomoney_sha1(type, transfer.operation_id, transfer.amount, currency,
                            transfer.datetime, transfer.sender, codepro, secret, transfer.label);
  return {{"notification_type", type}, {"operation_id", transfer.operation_id},
          {"amount", transfer.amount}, {"withdraw_amount", transfer.amount},
          {"currency", currency},      {"datetime", transfer.datetime},
          {"sender", transfer.sender}, {"codepro", codepro},
          {"label", transfer.label},   {"test_notification", "false"},
          {"unaccepted", "false"},     {"sha1_hash", std::move(hash)}};
}

std::string form_body(const FormFields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    // The body is empty only before the first field, because every field adds at least '='.
    if (!body.empty()) {
      body += '&';
    }
    body += boost::urls::encode(name, boost::urls::unreserved_chars);
    body += '=';
    body += boost::urls::encode(value, boost::urls::unreserved_chars);
  }
  return body;
}

}  // namespace host::sandbox
