/*
 * Joins user and password with a colon, encodes them with OpenSSL and puts the scheme name in
 * front.
 */
#include "host/yookassa/basic_auth.hpp"

#include <openssl/evp.h>

namespace host::yookassa {

std::string basic_authorization(std::string_view user, std::string_view password) {
  std::string credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user).append(":").append(password);
  // EVP_EncodeBlock writes 4 characters per 3 bytes (rounded up) and a terminating NUL.
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
  // The returned length leaves out the NUL, so this cuts it off: ":" alone needs a buffer of 5 and
  // gives 4 characters.
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

}  // namespace host::yookassa
