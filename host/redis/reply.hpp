#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace host::redis {

// The command may not have run, or may have run without its answer coming back: the connection
// failed or closed, or the answer did not come in time. The text names the server and the
// command, never the command's arguments (they may be user data) nor the password.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered, but not as the caller needed: with an error reply, or with a reply of
// another type than the one asked for.
class ReplyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One RESP2 reply: nil, an integer, a status ("OK"), an error, a binary-safe string, or an array
// of replies. The accessors check the type and throw ReplyError when it is not theirs, naming
// the server's error when the reply is one.
class Reply {
 public:
  enum class Type { nil, integer, status, error, string, array };

  Reply() = default;
  static Reply make_integer(std::int64_t value);
  static Reply make_status(std::string text);
  static Reply make_error(std::string text);
  static Reply make_string(std::string bytes);
  static Reply make_array(std::vector<Reply> elements);

  Type type() const { return type_; }
  bool is_nil() const { return type_ == Type::nil; }
  std::int64_t integer() const;
  const std::string& status() const;
  const std::string& error() const;
  const std::string& string() const;
  const std::vector<Reply>& array() const;

  friend bool operator==(const Reply&, const Reply&) = default;

 private:
  void expect(Type wanted) const;

  Type type_ = Type::nil;
  std::int64_t integer_ = 0;
  std::string text_;  // status, error or string
  std::vector<Reply> elements_;
};

// "nil", "integer", "status", "error", "string", "array".
const char* type_name(Reply::Type type);

}  // namespace host::redis
