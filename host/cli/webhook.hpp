#pragma once
#include <iosfwd>
#include <string>

#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"

namespace host::cli {

// topup-bot webhook info|delete: what Telegram holds of the bot's webhook (its URL, the updates
// waiting, the last delivery error), or its deletion (the waiting updates are kept for polling).
// Writes the answer to `out` and returns the exit status, 0. Throws UsageError for an action it
// does not know, std::invalid_argument for a missing token, and what the Bot API throws.
int webhook(const Settings& settings, Logger& log, const std::string& action, std::ostream& out);

}  // namespace host::cli
