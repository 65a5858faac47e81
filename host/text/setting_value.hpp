#pragma once
#include <string>

#include <boost/json/value.hpp>

namespace host {

// Truth of a setting as a flag: false, zero, an empty text, list or table, and null are false.
// The host and the modules decide "enabled" by this one rule.
bool truthy(const boost::json::value& value);

// A setting as text: a text as it is, anything else (a number, say) as its JSON form.
std::string as_text(const boost::json::value& value);

}  // namespace host
