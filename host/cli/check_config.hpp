#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"

namespace host::cli {

struct ConfigCheck {
  std::vector<std::string> problems;  // each stops `run`
  std::vector<std::string> warnings;  // what `run` would warn about and start anyway
};

// Everything wrong with a settings file, all at once: what the file itself gets wrong, a module
// that does not load, and what the loaded modules' records find (settings of the wrong kind,
// names nothing reads, credentials an enabled provider lacks, the Telegram settings), and the
// warnings of a production start. Loads the modules; creates, opens and writes no file, and
// starts nothing.
ConfigCheck check_config(const std::filesystem::path& file, const Environment& env, Logger& log);

}  // namespace host::cli
