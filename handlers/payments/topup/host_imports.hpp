#pragma once
#include <boost/json/value.hpp>

#include "host/logger/logger.hpp"
#include "host/modules/host_names.hpp"
#include "host/modules/host_namespace.hpp"

namespace topup {

// The names both modules take from the host after their own: the account store's operations,
// the payment notifier, the amount options and the logger, bound in this order.
struct HostImports {
  host::names::AddConnection add_connection;
  host::names::AddPayment add_payment;
  host::names::CheckConnectionExists check_connection_exists;
  host::names::GetKeyCount get_key_count;
  host::names::UpdateBalance update_balance;
  host::names::CreditPayment credit_payment;
  host::names::SendPaymentSuccessNotification send_payment_success_notification;
  boost::json::value PAYMENT_OPTIONS;
  host::Logger* logger = nullptr;

  // Throws host::ImportError naming the first missing module or name.
  static HostImports bind(const host::HostNamespace& host);
};

// Truth of a setting as a flag: false, zero, an empty text or list, and null are false.
bool truthy(const boost::json::value& value);

// A setting as text: a text as it is, anything else (a number, say) as its JSON form.
std::string as_text(const boost::json::value& value);

}  // namespace topup
