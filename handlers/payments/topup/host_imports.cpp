/*
 * Gathers the host functions and values the top-up code calls into one struct, and reads config
 * settings with a default. The lookups in bind run one after another, so their order decides which
 * missing name is reported.
 */
#include "host/modules/plugin.hpp"

#include "handlers/payments/topup/host_imports.hpp"

#include <boost/json.hpp>

namespace topup {

HostImports HostImports::bind(const host::HostNamespace& host) {
  namespace names = host::names;
  HostImports imports;
  const auto& database = host.import("database");
  imports.add_connection = database.object<names::AddConnection>("add_connection");
  imports.add_payment = database.object<names::AddPayment>("add_payment");
  imports.check_connection_exists =
      database.object<names::CheckConnectionExists>("check_connection_exists");
  imports.get_key_count = database.object<names::GetKeyCount>("get_key_count");
  imports.update_balance = database.object<names::UpdateBalance>("update_balance");
  imports.credit_payment = database.object<names::CreditPayment>("credit_payment");
  imports.send_payment_success_notification =
      host.import("handlers.payments.utils")
          .object<names::SendPaymentSuccessNotification>("send_payment_success_notification");
  imports.PAYMENT_OPTIONS = host.import("handlers.texts").value("PAYMENT_OPTIONS");
  // Only the logger's address is kept, so the host's logger must outlive the returned struct and
  // its copies.
  imports.logger = &host.import("logger").object<names::LoggerRef>("logger").get();
  return imports;
}

boost::json::value setting_or(const host::HostModule& config, std::string_view name,
                              std::string_view fallback) {
  auto value = config.find(name);
  // Only a missing name or an empty string takes the fallback: a configured 0 or false comes back
  // as it is, with its JSON type kept.
  if (!value || (value->is_string() && value->get_string().empty())) {
    return boost::json::string(fallback);
  }
  return *std::move(value);
}

}  // namespace topup
