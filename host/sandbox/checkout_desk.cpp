#include "host/sandbox/checkout_desk.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace host::sandbox {

void CheckoutDesk::expect(const std::string& query_id) {
  std::lock_guard lock(mutex_);
  waiting_.try_emplace(query_id);
}

bool CheckoutDesk::answer(const std::string& query_id, Answer answer) {
  std::lock_guard lock(mutex_);
  const auto found = waiting_.find(query_id);
  if (found == waiting_.end() || found->second.answer) {
    return false;
  }
  found->second.answer = std::move(answer);
  if (found->second.timer) {
    found->second.timer->cancel();
  }
  return true;
}

awaitable<std::optional<CheckoutDesk::Answer>> CheckoutDesk::wait(const std::string& query_id,
                                                                  std::chrono::milliseconds limit) {
  auto timer =
      std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, limit);
  bool answered = false;
  {
    std::lock_guard lock(mutex_);
    auto& waiting = waiting_[query_id];
    answered = waiting.answer.has_value();
    if (!answered) {
      waiting.timer = timer;
    }
  }
  if (!answered) {
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  std::lock_guard lock(mutex_);
  auto answer = std::move(waiting_[query_id].answer);
  waiting_.erase(query_id);
  co_return answer;
}

}  // namespace host::sandbox
