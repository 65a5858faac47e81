#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "host/async.hpp"
#include "host/http/request.hpp"
#include "host/http/response.hpp"

// What the sandbox's pages share: reading a request's query, filling page templates, answers.
namespace host::sandbox {

// The chat a person uses when the page names none: user 42 in a private chat with the bot.
inline constexpr std::int64_t kDefaultChat = 42;

// The request's query fields, percent-decoded. Throws std::invalid_argument when malformed.
http::FormData query_of(const http::Request& request);
// A chat id written as a positive decimal integer (at most 18 digits); no value otherwise.
std::optional<std::int64_t> positive_chat_id(std::string_view text);
// The "chat" field: a positive integer, kDefaultChat when absent. Throws std::invalid_argument.
std::int64_t chat_of(const http::FormData& fields);
std::int64_t chat_of(const boost::json::object& body);

std::string escape_html(std::string_view text);
// The template with each {{name}} replaced by its value, escaped for HTML. A name the template
// uses and the values lack is a mistake in the page: std::logic_error.
std::string fill(std::string_view page,
                 std::initializer_list<std::pair<std::string_view, std::string>> values);

http::Response page(std::string html, unsigned status = 200);
http::Response asset(std::string_view body, std::string content_type);
http::Response json_answer(const boost::json::object& body, unsigned status = 200);
http::Response bad_request(std::string_view why);

// Posts a notification to one of the bot's own webhook routes, as the provider would, and
// returns the HTTP status the bot answered.
awaitable<unsigned> notify_webhook(std::string base_url, std::string path, std::string content_type,
                                   std::string body);

}  // namespace host::sandbox
