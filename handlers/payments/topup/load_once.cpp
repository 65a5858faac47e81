/*
 * Lets a module's initialiser complete once, tracked by a flag the caller owns and must keep
 * between calls.
 */
#include "host/modules/plugin.hpp"

#include "handlers/payments/topup/load_once.hpp"

#include <stdexcept>
#include <string>

namespace topup {

void initialise_once(bool& initialised, std::string_view module_path,
                     const std::function<void()>& initialise) {
  if (initialised) {
    throw std::runtime_error("module " + std::string(module_path) +
                             " is already initialised in this process");
  }
  initialise();
  // An exception from initialise skips this line.
  initialised = true;
}

}  // namespace topup
