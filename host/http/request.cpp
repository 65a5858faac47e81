#include "host/http/request.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>

namespace host::http {
namespace {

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
  if (body.empty()) {
    return {};
  }
  std::vector<std::pair<std::string, std::string>> fields;
  try {
    // Boost.URL 1.81 reads its input up to the NUL (see TOOLCHAIN.md): `body` is a whole
    // std::string, never a view into a longer buffer. space_as_plus: "+" decodes to a blank.
    const boost::urls::params_view params(std::string_view(body), boost::urls::encoding_opts(true));
    fields.reserve(params.size());
    // Each field comes decoded into strings of its own, which are moved, not copied.
    for (auto param : params) {
      // "a=1&&b=2" and a trailing "&" hold empty segments, which are no fields
      if (param.key.empty() && !param.has_value) {
        continue;
      }
      fields.emplace_back(std::move(param.key), std::move(param.value));
    }
  } catch (const boost::system::system_error& e) {
    throw std::invalid_argument(std::string("request body is not a valid form: ") +
                                e.code().message());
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

boost::json::value Request::json() const {
  boost::system::error_code ec;
  auto value = boost::json::parse(body_, ec);
  if (ec) {
    throw std::invalid_argument("request body is not JSON: " + ec.message());
  }
  return value;
}

FormData Request::post() const {
  return parse_form(body_);
}

}  // namespace host::http
