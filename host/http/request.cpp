#include "host/http/request.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/locale/utf.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/grammar/error.hpp>
#include <boost/url/parse_query.hpp>

namespace host::http {
namespace {

// "+" in a form is a blank, which Boost.URL decodes only when told.
const boost::urls::encoding_opts kPlusIsBlank(true);

// Longer names are left out of a fault's text: the position names the field well enough.
constexpr std::size_t kShownNameBytes = 64;

// "form field 3", with the name as sent when there is one worth showing. A name as sent passed
// the query grammar, so it is printable ASCII without quotes: safe in a log line. Values are
// never shown, since a value may be a signature.
std::string field(std::size_t index, std::string_view sent_name = {}) {
  auto text = "form field " + std::to_string(index);
  if (!sent_name.empty() && sent_name.size() <= kShownNameBytes) {
    text += " (\"" + std::string(sent_name) + "\")";
  }
  return text;
}

// What is wrong with `part`, a field's name or value as sent; nothing when it parses.
std::optional<std::string> encoding_fault(std::string_view part) {
  const std::string terminated(part);  // Boost.URL reads up to the NUL
  const auto parsed = boost::urls::parse_query(terminated);
  if (parsed) {
    return std::nullopt;
  }
  if (parsed.error() == boost::urls::grammar::error::leftover) {
    return "holds a character that must be percent-escaped";
  }
  return "has a bad percent-escape (" + parsed.error().message() + ")";
}

// For a body that does not parse: names the first field at fault, by the same grammar.
[[noreturn]] void throw_encoding_fault(std::string_view body, const boost::system::error_code& ec) {
  std::size_t index = 0;
  for (std::size_t begin = 0; begin <= body.size();) {
    const auto end = std::min(body.find('&', begin), body.size());
    const auto segment = body.substr(begin, end - begin);
    ++index;
    const auto equals = segment.find('=');
    const auto name = segment.substr(0, equals);
    if (const auto fault = encoding_fault(name)) {
      throw BadRequest(field(index) + ": its name " + *fault);
    }
    if (equals != std::string_view::npos) {
      if (const auto fault = encoding_fault(segment.substr(equals + 1))) {
        throw BadRequest(field(index, name) + ": its value " + *fault);
      }
    }
    begin = end + 1;
  }
  throw BadRequest("the body is not a valid form: " + ec.message());
}

// What makes a decoded name or value unfit for a handler; nothing when it is fit.
std::optional<std::string> text_fault(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return "holds a NUL byte once decoded";
  }
  namespace utf = boost::locale::utf;
  for (auto it = text.begin(); it != text.end();) {
    const auto code_point = utf::utf_traits<char>::decode(it, text.end());
    if (code_point == utf::illegal || code_point == utf::incomplete) {
      return "is not UTF-8 once decoded";
    }
  }
  return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

FormData::FormData(std::vector<std::pair<std::string, std::string>> fields)
    : fields_(std::move(fields)) {}

std::optional<std::string> FormData::get(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (key == name) {
      return value;
    }
  }
  return std::nullopt;
}

boost::json::object FormData::to_json() const {
  boost::json::object out;
  for (const auto& [key, value] : fields_) {
    // emplace keeps the first value of a repeated field
    out.emplace(key, value);
  }
  return out;
}

FormData parse_form(const std::string& body) {
  // Boost.URL 1.81 reads its input up to the NUL: `body` is a whole std::string, never a view
  // into a longer buffer.
  const auto params = boost::urls::parse_query(body);
  if (!params) {
    throw_encoding_fault(body, params.error());
  }
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(params->size());
  std::size_t index = 0;
  for (const auto& param : *params) {
    ++index;
    // "a=1&&b=2" and a trailing "&" hold empty segments, which are no fields
    if (param.key.empty() && !param.has_value) {
      continue;
    }
    auto name = param.key.decode(kPlusIsBlank);
    if (const auto fault = text_fault(name)) {
      throw BadRequest(field(index) + ": its name " + *fault);
    }
    auto value = param.value.decode(kPlusIsBlank);
    if (const auto fault = text_fault(value)) {
      throw BadRequest(field(index, param.key) + ": its value " + *fault);
    }
    fields.emplace_back(std::move(name), std::move(value));
  }
  return FormData(std::move(fields));
}

Request::Request(std::string method, std::string target, std::string body,
                 std::vector<std::pair<std::string, std::string>> headers)
    : method_(std::move(method)),
      target_(std::move(target)),
      body_(std::move(body)),
      headers_(std::move(headers)) {}

std::string_view Request::path() const {
  std::string_view target = target_;
  return target.substr(0, target.find('?'));
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (iequals(key, name)) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> Request::header_values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [key, value] : headers_) {
    if (iequals(key, name)) {
      values.emplace_back(value);
    }
  }
  return values;
}

boost::json::value Request::json() const {
  boost::system::error_code ec;
  auto value = boost::json::parse(body_, ec);
  if (ec) {
    throw BadRequest("the body is not JSON: " + ec.message());
  }
  return value;
}

FormData Request::post() const {
  return parse_form(body_);
}

}  // namespace host::http
