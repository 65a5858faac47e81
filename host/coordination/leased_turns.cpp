#include "host/coordination/leased_turns.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/logger/logger.hpp"

namespace host::coordination {
namespace {

namespace asio = boost::asio;

awaitable<void> sleep_for(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor, length);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<bool> renew_turn(std::shared_ptr<TurnStore> store, std::int64_t chat_id,
                           std::int64_t update_id) {
  co_return co_await store->look(chat_id, update_id) != TurnStore::Standing::lost;
}

// Says so when the turn ends otherwise than by its end().
awaitable<void> watch(std::shared_ptr<LeaseKeeper> keeper, Logger& log, std::string which) {
  const auto ended = co_await keeper->kept();
  if (ended == LeaseEnd::lost) {
    log.warning(which + " lost its turn while it was handled: another host took the update over");
  } else if (ended == LeaseEnd::lapsed) {
    log.warning(which +
                " lost its turn while it was handled: the store confirmed no renewal in time, so "
                "another host may handle the chat's next update at the same time");
  }
}

}  // namespace

LeasedTurns::LeasedTurns(executor ex, std::shared_ptr<TurnStore> store, CoordinationOptions options,
                         Logger& log)
    : ex_(std::move(ex)), store_(std::move(store)), options_(options), log_(log) {}

LeasedTurns::~LeasedTurns() {
  for (auto& [key, keeper] : kept_) {
    keeper->release();
  }
}

awaitable<bool> LeasedTurns::begin(std::int64_t chat_id, std::int64_t update_id) {
  for (;;) {
    Lease lease(options_.turn_lease);
    auto poll = options_.first_poll;
    for (;;) {
      const auto sent = Lease::Clock::now();
      const auto taken = co_await store_->take(chat_id, update_id);
      if (taken == TurnStore::Taken::handled) {
        co_return false;
      }
      if (taken == TurnStore::Taken::taken) {
        lease.confirmed(sent);
        break;
      }
      // The same update is another host's: wait for its outcome.
      co_await sleep_for(poll);
      poll = std::min(poll * 2, options_.max_poll);
    }
    co_await sleep_for(options_.order_window);
    poll = options_.first_poll;
    for (;;) {
      const auto sent = Lease::Clock::now();
      const auto standing = co_await store_->look(chat_id, update_id);
      if (standing == TurnStore::Standing::lost) {
        break;  // take it again: it may have been handled meanwhile
      }
      lease.confirmed(sent);
      if (standing == TurnStore::Standing::first) {
        keep(chat_id, update_id, lease);
        co_return true;
      }
      co_await sleep_for(poll);
      poll = std::min(poll * 2, options_.max_poll);
    }
  }
}

void LeasedTurns::keep(std::int64_t chat_id, std::int64_t update_id, Lease lease) {
  auto keeper = std::make_shared<LeaseKeeper>(ex_, lease, [store = store_, chat_id, update_id] {
    return renew_turn(store, chat_id, update_id);
  });
  kept_[{chat_id, update_id}] = keeper;
  asio::co_spawn(
      ex_,
      watch(std::move(keeper), log_,
            "Update " + std::to_string(update_id) + " of chat " + std::to_string(chat_id)),
      asio::detached);
}

awaitable<void> LeasedTurns::end(std::int64_t chat_id, std::int64_t update_id) {
  if (const auto kept = kept_.find({chat_id, update_id}); kept != kept_.end()) {
    kept->second->release();
    kept_.erase(kept);
  }
  co_await store_->end(chat_id, update_id);
}

}  // namespace host::coordination
