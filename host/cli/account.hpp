#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "host/config/settings.hpp"

namespace host::cli {

// The account of `tg_id` as JSON text (tg_id, balance, payments), read from the store the settings
// name; no value when there is no such account. `log` takes what the store reports meanwhile.
std::optional<std::string> account_json(const Settings& settings, Logger& log, std::int64_t tg_id);

}  // namespace host::cli
