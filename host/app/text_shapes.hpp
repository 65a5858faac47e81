#pragma once
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "host/config/settings.hpp"

namespace host::app {

// The [texts] values that are not shaped like the defaults the host gives them, which is how the
// modules read them: a list of options must be a list, each option a table with exactly the keys
// of a default option, each a text (or a whole number). Each problem names the file, the entry
// and the key, with the nearest key for a misspelt one and an option as the defaults write it.
std::vector<std::string> text_shape_problems(const Settings& settings,
                                             const boost::json::object& defaults);

}  // namespace host::app
