#include "host/cli/check_config.hpp"

#include "host/app/runtime.hpp"
#include "host/errors.hpp"

namespace host::cli {

std::vector<std::string> check_config(const std::filesystem::path& file, const Environment& env,
                                      Logger& log) {
  std::optional<Settings> settings;
  try {
    settings = Settings::load(file, env);
  } catch (const SettingsError& e) {
    return e.problems();  // the modules cannot be loaded from a file that cannot be read
  }
  app::Runtime runtime(std::move(*settings), env, log, app::RuntimeOptions{.check_only = true});
  try {
    runtime.load();
  } catch (const ImportError& e) {
    return {e.what()};
  }
  return runtime.problems();
}

}  // namespace host::cli
