#include "host/modules/plugin.hpp"

#include "handlers/payments/molvane/signature.hpp"

namespace molvane {

std::string string_to_hash(const host::http::FormData& data, std::string_view notification_secret) {
  const auto field = [&](std::string_view name) { return data.get(name).value_or("None"); };
  return field("notification_type") + "&" + field("operation_id") + "&" + field("amount") + "&" +
         field("currency") + "&" + field("datetime") + "&" + field("sender") + "&" +
         field("codepro") + "&" + std::string(notification_secret) + "&" + field("label");
}

}  // namespace molvane
