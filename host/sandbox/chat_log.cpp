#include "host/sandbox/chat_log.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace host::sandbox {
namespace asio = boost::asio;

std::uint64_t ChatLog::add(std::int64_t chat_id, boost::json::object data) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto& events = chats_[chat_id];
    id = events.size() + 1;
    data["id"] = id;
    data["time"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    events.push_back({id, std::move(data)});
  }
  wake(chat_id);
  return id;
}

std::vector<ChatEvent> ChatLog::after_locked(std::int64_t chat_id, std::uint64_t last_id) const {
  const auto chat = chats_.find(chat_id);
  if (chat == chats_.end() || last_id >= chat->second.size()) {
    return {};
  }
  // Ids are positions plus one, so the newer events are a tail of the list.
  return {chat->second.begin() + static_cast<std::ptrdiff_t>(last_id), chat->second.end()};
}

std::optional<ChatEvent> ChatLog::find(std::int64_t chat_id, std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  const auto chat = chats_.find(chat_id);
  if (chat == chats_.end() || id == 0 || id > chat->second.size()) {
    return std::nullopt;
  }
  return chat->second[id - 1];
}

std::uint64_t ChatLog::last_id(std::int64_t chat_id) const {
  std::lock_guard lock(mutex_);
  const auto chat = chats_.find(chat_id);
  return chat == chats_.end() ? 0 : chat->second.size();
}

awaitable<std::vector<ChatEvent>> ChatLog::wait_after(std::int64_t chat_id, std::uint64_t last_id,
                                                      std::chrono::milliseconds limit) {
  auto timer = std::make_shared<Timer>(co_await asio::this_coro::executor, limit);
  {
    std::lock_guard lock(mutex_);
    auto events = after_locked(chat_id, last_id);
    if (!events.empty() || closed_) {
      co_return events;
    }
    waiting_.emplace(chat_id, timer);
  }
  // Ends at the limit, or early when wake() cancels it. A wake-up posted before the wait begins
  // still finds it waiting: it goes through the timer's executor, the server's one-thread event
  // loop, which this coroutine holds until it suspends here.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(mutex_);
  const auto [first, last] = waiting_.equal_range(chat_id);
  const auto mine =
      std::find_if(first, last, [&](const auto& entry) { return entry.second == timer; });
  if (mine != last) {
    waiting_.erase(mine);
  }
  co_return after_locked(chat_id, last_id);
}

void ChatLog::wake(std::int64_t chat_id) {
  std::lock_guard lock(mutex_);
  const auto [first, last] = waiting_.equal_range(chat_id);
  for (auto entry = first; entry != last; ++entry) {
    asio::post(entry->second->get_executor(), [timer = entry->second] { timer->cancel(); });
  }
}

void ChatLog::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& [chat_id, timer] : waiting_) {
    asio::post(timer->get_executor(), [timer = timer] { timer->cancel(); });
  }
}

}  // namespace host::sandbox
