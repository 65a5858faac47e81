#pragma once
#include <exception>
#include <optional>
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

// A store or server the call needs cannot take it now: it did not answer within the call's
// deadline, cannot be reached, or has no room for another caller. The same call may succeed
// later, so a webhook that fails with it is answered 503 and the provider sends it again.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a caught failure, for a log line: its what(), or "unknown error" for a failure
// that is not a std::exception. An empty optional read by a handler says, in the library's words,
// only "bad optional access": the line says in words what went wrong. `error` must not be null.
inline std::string message_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_optional_access&) {
    return "a field the handler needs is missing";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace host
