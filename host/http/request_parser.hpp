#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "host/http/request.hpp"

namespace host::http {

struct ParserLimits {
  std::size_t max_body_bytes = 64 * 1024;  // the decoded body, chunked or not
  std::size_t max_header_bytes = 8 * 1024;
};

// A request answered with `status` before the connection is closed unread: its bytes do not say
// reliably where the next request would begin.
struct Refusal {
  unsigned status;
  std::string reason;
};

// A complete request and what its answer takes from the request line.
struct ParsedRequest {
  Request request;
  unsigned version;  // 10 or 11
  bool keep_alive;
};

// Reads one request off a connection's bytes as they come: Beast's parser with the limits, then a
// check of the Host field and of the body framing once the header is in. An HTTP/1.1 request
// without a Host field, or any request with two, is refused 400. A Transfer-Encoding whose final
// coding is not chunked, chunked twice, or any on an HTTP/1.0 request is refused 400; another
// coding before chunked is refused 501 (Beast would hand over the body still encoded).
class RequestParser {
 public:
  explicit RequestParser(const ParserLimits& limits);

  // Takes bytes from the front of `bytes`, all of them up to the end of the request or the
  // refusal, and returns how many. What is left after a complete request begins the next one.
  // An incomplete header is taken only once it is whole: hand over all buffered bytes each time.
  std::size_t put(boost::asio::const_buffer bytes);

  bool header_done() const { return refusal_ || parser_.is_header_done(); }
  bool done() const { return refusal_ || parser_.is_done(); }
  const std::optional<Refusal>& refusal() const { return refusal_; }
  // The client waits for "100 Continue" before it sends the body.
  bool expects_continue() const;
  // The complete request; once, after done() without a refusal.
  ParsedRequest release();

 private:
  boost::beast::http::request_parser<boost::beast::http::string_body> parser_;
  std::optional<Refusal> refusal_;
  bool framing_checked_ = false;
};

// The request at the front of `bytes`, read as the server reads it: `request` or `refusal` is set,
// or neither when `bytes` ends before the request does. `used` is where the next request begins.
struct ParseResult {
  std::optional<ParsedRequest> request;
  std::optional<Refusal> refusal;
  std::size_t used = 0;
};
ParseResult parse_request(std::string_view bytes, const ParserLimits& limits);

}  // namespace host::http
