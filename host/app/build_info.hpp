#pragma once
#include <string_view>

namespace host::app {

// What was built: the project's version and the commit it was built from ("unknown" outside a git
// checkout).
struct BuildInfo {
  std::string_view version;
  std::string_view commit;
};

BuildInfo build_info();

}  // namespace host::app
