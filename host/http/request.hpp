#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/json/value.hpp>

namespace host::http {

// A request whose body cannot be read as the handler needs it (a form that does not decode, a body
// that is not JSON). The server answers it 400: sent again unchanged, it would fail the same way.
class BadRequest : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Form fields of an application/x-www-form-urlencoded body, decoded ("+" is a blank, %XX bytes).
class FormData {
 public:
  FormData() = default;
  explicit FormData(std::vector<std::pair<std::string, std::string>> fields);

  // The first value of the field, or no value when it is absent.
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  // The fields as a JSON object (first value of a repeated field), for logging.
  boost::json::object to_json() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Decodes a form body. Throws BadRequest, naming the field and the fault, when a percent-escape is
// malformed or a character is not escaped that must be, or a decoded name or value is not UTF-8 or
// holds a NUL byte.
FormData parse_form(const std::string& body);

// An HTTP request as a webhook handler sees it: the whole body has been read already.
class Request {
 public:
  Request(std::string method, std::string target, std::string body,
          std::vector<std::pair<std::string, std::string>> headers = {});

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  std::string_view path() const;  // target without the query
  const std::string& body() const { return body_; }
  // Header value by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of a header that may come more than once, in the order they came.
  std::vector<std::string_view> header_values(std::string_view name) const;

  // The address of the connection's other end: the client, or a proxy in front of the host. The
  // server sets it; unspecified (0.0.0.0) for a request made in a test.
  const boost::asio::ip::address& remote_address() const { return remote_address_; }
  void set_remote_address(boost::asio::ip::address address) { remote_address_ = address; }

  // The body parsed as JSON; throws BadRequest when it is not JSON.
  boost::json::value json() const;
  // The body's form fields; throws BadRequest when it is not a form (see parse_form).
  FormData post() const;

 private:
  std::string method_;
  std::string target_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  boost::asio::ip::address remote_address_;
};

}  // namespace host::http
