#include "host/http/request_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

namespace host::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;

Refusal refusal_for(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) {
    return {413, "the body is over the cap"};
  }
  if (ec == bhttp::error::header_limit) {
    return {431, "the header is over the cap"};
  }
  return {400, ec.message()};
}

std::string_view trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
}

// The transfer codings the request names, in order, over all its Transfer-Encoding fields, each
// with its parameters.
std::vector<std::string_view> transfer_codings(const bhttp::fields& fields) {
  std::vector<std::string_view> codings;
  const auto [first, last] = fields.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const auto comma = std::min(list.find(','), list.size());
      const auto coding = trim(list.substr(0, comma));
      list.remove_prefix(std::min(comma + 1, list.size()));
      if (!coding.empty()) {  // a list may hold empty elements
        codings.push_back(coding);
      }
    }
  }
  return codings;
}

bool is_chunked(std::string_view coding) {
  return beast::iequals(trim(coding.substr(0, coding.find(';'))), "chunked");
}

// A request names the one host it is for (RFC 9112 section 3.2): an HTTP/1.1 request without a
// Host field, or any request with two, is refused, since a proxy and the server might read it as
// meant for different hosts.
std::optional<Refusal> check_host(const bhttp::fields& header, unsigned version) {
  const auto hosts = header.count(bhttp::field::host);
  if (hosts > 1) {
    return Refusal{400, "the request has more than one Host field"};
  }
  if (hosts == 0 && version >= 11) {
    return Refusal{400, "an HTTP/1.1 request must have a Host field"};
  }
  return std::nullopt;
}

// Whether the body's length can be known from the header (RFC 9112 section 6). Beast has already
// refused a Content-Length that is invalid, differs between fields, or comes with a chunked body.
std::optional<Refusal> check_framing(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& header = parser.get();
  if (header.count(bhttp::field::transfer_encoding) == 0) {
    return std::nullopt;
  }
  if (header.version() < 11) {
    return Refusal{400, "an HTTP/1.0 request cannot be sent with a Transfer-Encoding"};
  }
  const auto codings = transfer_codings(header);
  if (std::count_if(codings.begin(), codings.end(), is_chunked) > 1) {
    return Refusal{400, "the body is chunked more than once"};
  }
  // Beast's own reading decides, as it is Beast that frames the body: one it does not take for
  // chunked it takes for empty, and the body's bytes for the next request.
  if (!parser.chunked()) {
    return Refusal{400, "the final transfer coding is not chunked, so the body has no known end"};
  }
  if (!beast::iequals(codings.back(), "chunked")) {
    return Refusal{400, "the chunked coding has parameters, which it does not define"};
  }
  if (codings.size() > 1) {
    return Refusal{501, "no transfer coding but chunked is implemented"};
  }
  return std::nullopt;
}

}  // namespace

RequestParser::RequestParser(const ParserLimits& limits) {
  parser_.body_limit(limits.max_body_bytes);
  parser_.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(limits.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
}

std::size_t RequestParser::put(boost::asio::const_buffer bytes) {
  std::size_t total = 0;
  while (!done() && total < bytes.size()) {
    boost::system::error_code ec;
    const auto used = parser_.put(bytes + total, ec);
    total += used;
    if (ec == bhttp::error::need_more) {
      break;
    }
    if (ec) {
      refusal_ = refusal_for(ec);
      break;
    }
    if (parser_.is_header_done() && !framing_checked_) {
      framing_checked_ = true;
      refusal_ = check_host(parser_.get(), parser_.get().version());
      if (!refusal_) {
        refusal_ = check_framing(parser_);
      }
    }
    if (used == 0) {
      break;
    }
  }
  return total;
}

bool RequestParser::expects_continue() const {
  // An HTTP/1.0 client may not know 100 Continue, so its expectation is ignored (RFC 9110 10.1.1).
  return parser_.get().version() >= 11 &&
         beast::iequals(parser_.get()[bhttp::field::expect], "100-continue");
}

ParsedRequest RequestParser::release() {
  auto message = parser_.release();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : message) {
    headers.emplace_back(field.name_string(), field.value());
  }
  const unsigned version = message.version();
  const bool keep_alive = message.keep_alive();
  return {Request(std::string(message.method_string()), std::string(message.target()),
                  std::move(message.body()), std::move(headers)),
          version, keep_alive};
}

ParseResult parse_request(std::string_view bytes, const ParserLimits& limits) {
  RequestParser parser(limits);
  ParseResult result;
  result.used = parser.put(boost::asio::buffer(bytes));
  if (parser.refusal()) {
    result.refusal = parser.refusal();
  } else if (parser.done()) {
    result.request = parser.release();
  }
  return result;
}

}  // namespace host::http
