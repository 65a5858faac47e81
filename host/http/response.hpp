#pragma once
#include <string>
#include <utility>
#include <vector>

namespace host::http {

// What a handler answers: a status and, for the host's own pages, a body.
struct Response {
  unsigned status = 200;
  std::string body;
  std::string content_type;  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace host::http
