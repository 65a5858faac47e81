// The server's reading of a connection's bytes, with its default limits: request after request
// off the front of the input, as keep-alive and pipelining hand them over. A request is complete,
// refused, or not yet whole; a crash, UB, an escaping exception or a read that does not move on
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/http/request_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const host::http::ParserLimits limits;
  while (!bytes.empty()) {
    const auto result = host::http::parse_request(bytes, limits);
    if (result.used > bytes.size()) {
      std::abort();
    }
    if (result.refusal || !result.request) {
      break;  // the connection closes, or waits for more
    }
    if (result.used == 0) {
      std::abort();  // a complete request took no bytes: the server would loop on it
    }
    (void)result.request->request.path();
    bytes.remove_prefix(result.used);
  }
  return 0;
}
