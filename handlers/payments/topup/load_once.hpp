#pragma once
#include <functional>
#include <string_view>

namespace topup {

// A module's guard against a second initialisation in the process: runs `initialise` and marks
// the module initialised only when it completed, so that a failed load can be tried again. A
// load after a completed one is refused (the host's loader hands out the first module object
// instead of loading again).
void initialise_once(bool& initialised, std::string_view module_path,
                     const std::function<void()>& initialise);

}  // namespace topup
