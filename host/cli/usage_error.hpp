#pragma once
#include <stdexcept>

namespace host::cli {

// A command's arguments that cannot be taken as given (an amount with three decimals, a date
// that is none): the command line says so on one line and exits with status 2, as for a missing
// or unknown argument.
class UsageError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace host::cli
