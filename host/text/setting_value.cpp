/*
 * Turns a JSON value into a flag or a text by looking at its kind, without throwing on a kind it
 * did not expect.
 */
#include "host/text/setting_value.hpp"

#include <boost/json.hpp>

namespace host {

bool truthy(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return value.get_bool();
    case boost::json::kind::int64:
      return value.get_int64() != 0;
    case boost::json::kind::uint64:
      return value.get_uint64() != 0;
    case boost::json::kind::double_:
      return value.get_double() != 0;
    case boost::json::kind::string:
      // Only emptiness counts, so the texts "false" and "0" are true.
      return !value.get_string().empty();
    case boost::json::kind::array:
      return !value.get_array().empty();
    case boost::json::kind::object:
      return !value.get_object().empty();
  }
  return false;
}

std::string as_text(const boost::json::value& value) {
  if (value.is_string()) {
    return std::string(value.get_string());
  }
  // Texts are returned before this, since serialize would put quotes around them.
  return boost::json::serialize(value);
}

}  // namespace host
