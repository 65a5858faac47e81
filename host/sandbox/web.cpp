/*
 * Carries the sandbox's pages from request to response. The readers turn a query, form or JSON
 * body into checked values and throw std::invalid_argument on bad input, whose text a handler can
 * pass to bad_request. On the way out, fill puts escaped values into a template and page wraps the
 * result, while json_answer serializes an object. notify_webhook goes the other way and makes the
 * server a client of the bot's own routes.
 */
#include "host/sandbox/web.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>

#include "host/http/client.hpp"
#include "host/text/convert.hpp"

namespace host::sandbox {

http::FormData query_of(const http::Request& request) {
  const auto& target = request.target();
  // Only the first '?' separates path and query: "/pay?id=a?b" gives "id=a?b". A target without
  // one gives an empty form.
  const auto mark = target.find('?');
  // A whole std::string: Boost.URL 1.81 reads a query up to its NUL.
  return http::parse_form(mark == std::string::npos ? std::string() : target.substr(mark + 1));
}

std::optional<std::int64_t> positive_chat_id(std::string_view text) {
  // The checks run from left to right, so parse_int sees nothing but digits, and at most 18 of
  // them. The largest such number, 999999999999999999, fits std::int64_t, so the value cannot
  // overflow.
  if (!is_ascii_digits(text) || text.size() > 18 || parse_int(text) == 0) {
    return std::nullopt;
  }
  return parse_int(text);
}

namespace {

std::int64_t positive_chat(std::string_view text) {
  const auto chat = positive_chat_id(text);
  if (!chat) {
    throw std::invalid_argument("chat must be a positive integer, the chat's id");
  }
  return *chat;
}

}  // namespace

std::int64_t chat_of(const http::FormData& fields) {
  const auto chat = fields.get("chat");
  return chat ? positive_chat(*chat) : kDefaultChat;
}

std::int64_t chat_of(const boost::json::object& body) {
  const auto* chat = body.if_contains("chat");
  if (chat == nullptr) {
    return kDefaultChat;
  }
  // Numbers must be stored as a signed integer above zero; text goes through the same check as
  // form fields. Anything else falls through to the throw, including 0, -5, 42.0 and an explicit
  // null, which does not count as an absent field.
  if (chat->is_int64() && chat->get_int64() > 0) {
    return chat->get_int64();
  }
  if (chat->is_string()) {
    return positive_chat(chat->get_string());
  }
  throw std::invalid_argument("chat must be a positive integer, the chat's id");
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the '&' of an inserted entity is not escaped again. Both quote
  // characters are replaced, which lets a value stand in an attribute quoted either way.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string fill(std::string_view page,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out;
  for (;;) {
    // Each round copies the text before a placeholder, adds the escaped value and cuts both off
    // the view. With name set to "A&B", "Hi {{name}}!" yields "Hi ", then "A&amp;B", and "!" is
    // left for the last round. Values go straight to the output and are not scanned, so "{{x}}"
    // inside a value stays plain text.
    const auto open = page.find("{{");
    if (open == std::string_view::npos) {
      out += page;
      return out;
    }
    const auto close = page.find("}}", open);
    if (close == std::string_view::npos) {
      throw std::logic_error("a sandbox page has an unclosed {{");
    }
    const auto name = page.substr(open + 2, close - open - 2);
    // Names must match exactly: "{{ name }}" with blanks inside is a different name and throws.
    const auto* value = std::find_if(values.begin(), values.end(),
                                     [&](const auto& entry) { return entry.first == name; });
    if (value == values.end()) {
      throw std::logic_error("a sandbox page uses {{" + std::string(name) + "}}, which is not set");
    }
    out += page.substr(0, open);
    out += escape_html(value->second);
    page.remove_prefix(close + 2);
  }
}

http::Response page(std::string html, unsigned status) {
  return {.status = status,
          .body = std::move(html),
          .content_type = "text/html; charset=utf-8",
          .headers = {{"Cache-Control", "no-store"}}};
}

// Unlike page's no-store, no-cache lets the browser keep a copy but makes it ask the server before
// using it again.
http::Response asset(std::string_view body, std::string content_type) {
  return {.status = 200,
          .body = std::string(body),
          .content_type = std::move(content_type),
          .headers = {{"Cache-Control", "no-cache"}}};
}

http::Response json_answer(const boost::json::object& body, unsigned status) {
  return {.status = status,
          .body = boost::json::serialize(body),
          .content_type = "application/json",
          .headers = {{"Cache-Control", "no-store"}}};
}

http::Response bad_request(std::string_view why) {
  return json_answer({{"error", why}}, 400);
}

// The strings are taken by value so that the coroutine owns them while it is suspended. The bot's
// status is returned as it is; judging it is left to the caller.
awaitable<unsigned> notify_webhook(std::string base_url, std::string path, std::string content_type,
                                   std::string body) {
  // A client of its own: a payment is rare, and nothing is left open once it is delivered.
  http::Client client(co_await boost::asio::this_coro::executor, std::move(base_url),
                      std::chrono::seconds(20));
  http::ClientRequest request;
  request.method = "POST";
  request.target = std::move(path);
  request.headers = {{"Content-Type", std::move(content_type)}};
  request.body = std::move(body);
  const auto response = co_await client.request(std::move(request));
  co_return response.status;
}

}  // namespace host::sandbox
