#include "host/modules/plugin.hpp"

#include "handlers/payments/molvane/signature.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace molvane {

std::string string_to_hash(const host::http::FormData& data, std::string_view notification_secret) {
  const auto field = [&](std::string_view name) { return data.get(name).value_or("None"); };
  return field("notification_type") + "&" + field("operation_id") + "&" + field("amount") + "&" +
         field("currency") + "&" + field("datetime") + "&" + field("sender") + "&" +
         field("codepro") + "&" + std::string(notification_secret) + "&" + field("label");
}

std::string sha1_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("OpenSSL could not compute a SHA-1 digest");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

bool hashes_equal(std::string_view calculated, std::string_view received) {
  return calculated.size() == received.size() &&
         CRYPTO_memcmp(calculated.data(), received.data(), calculated.size()) == 0;
}

}  // namespace molvane
