#pragma once
// Requests for the HTTP client in tests.
//
// g++ 12.2 miscompiles an aggregate built inside a co_await expression, as in
// `co_await client.request({.target = "/a"})`: the callee's copy keeps pointers into the
// caller's temporary (and a braced list of pairs does not compile there at all). Requests are
// therefore made by these functions, or as named variables before the co_await.
#include <string>
#include <utility>

#include "host/http/client.hpp"

namespace testing_support {

inline host::http::ClientRequest call(std::string method, std::string target,
                                      std::string body = {}) {
  host::http::ClientRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.body = std::move(body);
  return request;
}

inline host::http::ClientRequest get(std::string target) {
  return call("GET", std::move(target));
}

}  // namespace testing_support
