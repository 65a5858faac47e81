#include "host/redis/reply.hpp"

#include <utility>

namespace host::redis {

Reply Reply::make_integer(std::int64_t value) {
  Reply reply;
  reply.type_ = Type::integer;
  reply.integer_ = value;
  return reply;
}

Reply Reply::make_status(std::string text) {
  Reply reply;
  reply.type_ = Type::status;
  reply.text_ = std::move(text);
  return reply;
}

Reply Reply::make_error(std::string text) {
  Reply reply;
  reply.type_ = Type::error;
  reply.text_ = std::move(text);
  return reply;
}

Reply Reply::make_string(std::string bytes) {
  Reply reply;
  reply.type_ = Type::string;
  reply.text_ = std::move(bytes);
  return reply;
}

Reply Reply::make_array(std::vector<Reply> elements) {
  Reply reply;
  reply.type_ = Type::array;
  reply.elements_ = std::move(elements);
  return reply;
}

std::int64_t Reply::integer() const {
  expect(Type::integer);
  return integer_;
}

const std::string& Reply::status() const {
  expect(Type::status);
  return text_;
}

const std::string& Reply::error() const {
  expect(Type::error);
  return text_;
}

const std::string& Reply::string() const {
  expect(Type::string);
  return text_;
}

const std::vector<Reply>& Reply::array() const {
  expect(Type::array);
  return elements_;
}

void Reply::expect(Type wanted) const {
  if (type_ == wanted) {
    return;
  }
  std::string text = std::string("expected a Redis ") + type_name(wanted) + " reply, got ";
  if (type_ == Type::error) {
    throw ReplyError(text + "the error \"" + text_ + "\"");
  }
  throw ReplyError(text + "a" + (type_ == Type::integer || type_ == Type::array ? "n " : " ") +
                   type_name(type_));
}

const char* type_name(Reply::Type type) {
  switch (type) {
    case Reply::Type::nil:
      return "nil";
    case Reply::Type::integer:
      return "integer";
    case Reply::Type::status:
      return "status";
    case Reply::Type::error:
      return "error";
    case Reply::Type::string:
      return "string";
    case Reply::Type::array:
      return "array";
  }
  return "unknown";
}

}  // namespace host::redis
