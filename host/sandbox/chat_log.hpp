#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include "host/async.hpp"

namespace host::sandbox {

// One line of a sandbox chat: a bot message (which is also its message_id), a text the person
// typed, or a button they pressed.
struct ChatEvent {
  std::uint64_t id = 0;  // 1, 2, ... within its chat
  boost::json::object data;
};

// What every sandbox chat has shown so far, kept in memory, and the page requests waiting for
// more. Thread-safe.
class ChatLog {
 public:
  // Appends the event to the chat, stamps it with "id" and "time" (Unix milliseconds), wakes the
  // chat's waiting requests, and returns the id.
  std::uint64_t add(std::int64_t chat_id, boost::json::object data);
  std::optional<ChatEvent> find(std::int64_t chat_id, std::uint64_t id) const;
  // The id of the chat's newest event; 0 when it has none.
  std::uint64_t last_id(std::int64_t chat_id) const;
  // The events after `last_id`, waiting up to `limit` for at least one; empty when none came, or
  // once the log is closed.
  awaitable<std::vector<ChatEvent>> wait_after(std::int64_t chat_id, std::uint64_t last_id,
                                               std::chrono::milliseconds limit);
  // Wakes every waiting request and makes later waits return at once (the bot is stopping).
  void close();

 private:
  using Timer = boost::asio::steady_timer;
  void wake(std::int64_t chat_id);
  std::vector<ChatEvent> after_locked(std::int64_t chat_id, std::uint64_t last_id) const;

  mutable std::mutex mutex_;
  std::map<std::int64_t, std::vector<ChatEvent>> chats_;
  std::multimap<std::int64_t, std::shared_ptr<Timer>> waiting_;
  bool closed_ = false;
};

}  // namespace host::sandbox
