#pragma once
#include <string>
#include <string_view>

namespace host::yookassa {

// The Authorization header value of HTTP Basic authentication (RFC 7617):
// "Basic " + base64(user ":" password).
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace host::yookassa
