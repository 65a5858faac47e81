// The form decoder of the YooMoney webhook over any bytes. A body that is not a form is refused
// with std::invalid_argument; anything else that escapes, a crash, UB or a leak is a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "host/http/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A whole std::string, as a request body is: Boost.URL 1.81 reads a form up to a NUL.
  const std::string body(reinterpret_cast<const char*>(data), size);
  try {
    const auto form = host::http::parse_form(body);
    // What the webhook does with the fields: looks them up, and logs them as JSON.
    for (const auto& field : form.fields()) {
      (void)form.get(field.first);
    }
    (void)form.to_json();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
