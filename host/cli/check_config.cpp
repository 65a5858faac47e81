#include "host/cli/check_config.hpp"

#include "host/app/runtime.hpp"
#include "host/app/service.hpp"

namespace host::cli {

ConfigCheck check_config(const std::filesystem::path& file, const Environment& env, Logger& log) {
  std::optional<Settings> settings;
  try {
    settings = Settings::load(file, env);
  } catch (const SettingsError& e) {
    return {.problems =
                e.problems()};  // the modules cannot be loaded from a file that cannot be read
  }
  app::Runtime runtime(std::move(*settings), env, log, app::RuntimeOptions{.check_only = true});
  runtime.load();
  return {.problems = runtime.problems(), .warnings = app::production_warnings(runtime)};
}

}  // namespace host::cli
