#include "host/sandbox/events.hpp"

#include <stdexcept>

#include <boost/json/serialize.hpp>

#include "host/http/server.hpp"
#include "host/sandbox/web.hpp"
#include "host/text/convert.hpp"

namespace host::sandbox {
namespace {

std::uint64_t last_event_id(const http::Request& request) {
  const auto header = request.header("Last-Event-ID");
  if (!header || header->empty()) {
    return 0;
  }
  if (!is_ascii_digits(*header) || header->size() > 18) {
    throw std::invalid_argument("Last-Event-ID must be the id of an event this chat sent");
  }
  return static_cast<std::uint64_t>(parse_int(*header));
}

http::Response event_stream(std::string body) {
  return {.status = 200,
          .body = std::move(body),
          .content_type = "text/event-stream; charset=utf-8",
          .headers = {{"Cache-Control", "no-store"}}};
}

awaitable<http::Response> serve_events(std::shared_ptr<ChatLog> chats,
                                       std::chrono::milliseconds wait,
                                       const http::Request& request) {
  std::int64_t chat = 0;
  std::uint64_t last = 0;
  try {
    chat = chat_of(query_of(request));
    last = last_event_id(request);
  } catch (const std::invalid_argument& e) {
    co_return bad_request(e.what());
  }
  std::string body = "retry: 300\n\n";
  if (last > chats->last_id(chat)) {
    // The page saw events of an earlier run of the bot: it starts over.
    co_return event_stream(body + "event: reset\ndata: {}\n\n");
  }
  const auto events = co_await chats->wait_after(chat, last, wait);
  for (const auto& event : events) {
    // Serialized JSON holds no line break, so each event is one data line.
    body += "id: " + std::to_string(event.id) + "\ndata: " + boost::json::serialize(event.data) +
            "\n\n";
  }
  co_return event_stream(std::move(body));
}

}  // namespace

void mount_events(http::Server& server, std::shared_ptr<ChatLog> chats,
                  std::chrono::milliseconds wait) {
  server.route("GET", "/sandbox/events", [chats, wait](const http::Request& request) {
    return serve_events(chats, wait, request);
  });
}

}  // namespace host::sandbox
