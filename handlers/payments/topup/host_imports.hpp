#pragma once
#include <boost/json/value.hpp>

#include "host/logger/logger.hpp"
#include "host/modules/host_names.hpp"
#include "host/modules/host_namespace.hpp"
#include "host/text/setting_value.hpp"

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

// The host's rules for reading a setting as a flag and as text.
using host::as_text;
using host::truthy;

// A setting whose value is the module's own choice unless the host gives one: `fallback` when
// `config` has no such name or an empty one.
boost::json::value setting_or(const host::HostModule& config, std::string_view name,
                              std::string_view fallback);

}  // namespace topup
