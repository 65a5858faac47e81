#pragma once
#include <stdexcept>
#include <string>

namespace host {

// The one kind of error that converting a text to a number raises when the text is not a valid
// number. Handlers catch exactly this kind around their conversions.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loading a module failed because a host module or a name in it is missing.
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace host
