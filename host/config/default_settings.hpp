#pragma once
#include <string_view>

namespace host {

// host/config/defaults.toml, compiled in: the default module list, amount options and captions.
std::string_view default_settings_toml();

}  // namespace host
