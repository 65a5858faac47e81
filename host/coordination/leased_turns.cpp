#include "host/coordination/leased_turns.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace host::coordination {
namespace {

namespace asio = boost::asio;

awaitable<void> sleep_for(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

awaitable<bool> LeasedTurns::begin(std::int64_t chat_id, std::int64_t update_id) {
  for (;;) {
    auto poll = options_.first_poll;
    for (;;) {
      const auto taken = co_await take(chat_id, update_id);
      if (taken == Taken::handled) {
        co_return false;
      }
      if (taken == Taken::taken) {
        break;
      }
      // The same update is another host's: wait for its outcome.
      co_await sleep_for(poll);
      poll = std::min(poll * 2, options_.max_poll);
    }
    co_await sleep_for(options_.order_window);
    poll = options_.first_poll;
    for (;;) {
      const auto standing = co_await look(chat_id, update_id);
      if (standing == Standing::first) {
        co_return true;
      }
      if (standing == Standing::lost) {
        break;  // take it again
      }
      co_await sleep_for(poll);
      poll = std::min(poll * 2, options_.max_poll);
    }
  }
}

}  // namespace host::coordination
