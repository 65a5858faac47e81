#include "host/modules/plugin.hpp"

#include "handlers/payments/molvane/signature.hpp"

#include <openssl/crypto.h>

namespace molvane {

std::string string_to_hash(const host::http::FormData& data, std::string_view notification_secret) {
  const auto field = [&](std::string_view name) { return data.get(name).value_or("None"); };
  return field("notification_type") + "&" + field("operation_id") + "&" + field("amount") + "&" +
         field("currency") + "&" + field("datetime") + "&" + field("sender") + "&" +
         field("codepro") + "&" + std::string(notification_secret) + "&" + field("label");
}

bool hashes_equal(std::string_view calculated, std::string_view received) {
  return calculated.size() == received.size() &&
         CRYPTO_memcmp(calculated.data(), received.data(), calculated.size()) == 0;
}

}  // namespace molvane
