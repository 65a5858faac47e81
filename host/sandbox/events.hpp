#pragma once
#include <chrono>
#include <memory>

#include "host/sandbox/chat_log.hpp"

namespace host::http {
class Server;
}

namespace host::sandbox {

// GET /sandbox/events?chat=ID: the chat's events as server-sent events. The server answers whole
// responses only, so each request gets the events after its Last-Event-ID (all when it has none),
// waiting up to `wait` for at least one, and "retry: 300": the page's EventSource then asks again
// by itself.
void mount_events(http::Server& server, std::shared_ptr<ChatLog> chats,
                  std::chrono::milliseconds wait = std::chrono::seconds(20));

}  // namespace host::sandbox
