#include "host/coordination/leased_turns.hpp"

#include <algorithm>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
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

awaitable<void> sleep_until(Lease::Clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<bool> renew_turn(std::shared_ptr<TurnStore> store, std::int64_t chat_id,
                           std::int64_t update_id) {
  co_return co_await store->look(chat_id, update_id) != TurnStore::Standing::lost;
}

LeaseKeeper::Renew renewal(std::shared_ptr<TurnStore> store, std::int64_t chat_id,
                           std::int64_t update_id) {
  return [store = std::move(store), chat_id, update_id] {
    return renew_turn(store, chat_id, update_id);
  };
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

LeasedTurns::LeasedTurns(executor ex, std::shared_ptr<TurnStore> store,
                         std::unique_ptr<Presence> presence, CoordinationOptions options,
                         Logger& log)
    : ex_(std::move(ex)),
      store_(std::move(store)),
      presence_(std::move(presence)),
      options_(options),
      log_(log) {}

LeasedTurns::~LeasedTurns() {
  for (auto& [key, held] : *held_) {
    if (held.keeper) {
      held.keeper->release();
    }
  }
}

void LeasedTurns::arrived(std::int64_t chat_id, std::int64_t update_id) {
  const Key key{chat_id, update_id};
  if (held_->try_emplace(key, Held{.arrived = Lease::Clock::now()}).second) {
    asio::co_spawn(ex_, hold(ex_, store_, held_, key, options_.turn_lease), asio::detached);
  }
}

bool LeasedTurns::begun(const std::weak_ptr<HeldUpdates>& updates, Key key) {
  const auto held_updates = updates.lock();
  if (!held_updates) {
    return true;
  }
  const auto held = held_updates->find(key);
  return held == held_updates->end() || held->second.begun;
}

awaitable<void> LeasedTurns::hold(executor ex, std::shared_ptr<TurnStore> store,
                                  std::weak_ptr<HeldUpdates> updates, Key key,
                                  std::chrono::milliseconds lease_length) {
  // An update its dispatcher hands on at once (no window to wait, its chat idle) is in begin()
  // by the time this runs again, and takes its turn there: a take here would only hold that one
  // up on the same record.
  co_await asio::post(ex, asio::use_awaitable);
  if (begun(updates, key)) {
    co_return;
  }
  Lease lease(lease_length);
  const auto sent = Lease::Clock::now();
  auto taken = TurnStore::Taken::held;
  try {
    taken = co_await store->take(key.first, key.second);
  } catch (const std::exception&) {
    co_return;  // begin() takes it again, and says what fails
  }
  if (taken != TurnStore::Taken::taken && taken != TurnStore::Taken::first) {
    co_return;  // handled before, or another host's: begin() learns so
  }
  if (begun(updates, key)) {
    co_return;  // begin() went on meanwhile, with a lease of its own
  }
  const auto held_updates = updates.lock();
  const auto held = held_updates->find(key);
  lease.confirmed(sent);
  const auto keeper =
      std::make_shared<LeaseKeeper>(ex, lease, renewal(store, key.first, key.second));
  held->second.keeper = keeper;
  co_await keeper->kept();
}

awaitable<bool> LeasedTurns::begin(std::int64_t chat_id, std::int64_t update_id) {
  const Key key{chat_id, update_id};
  auto& held = held_->try_emplace(key, Held{.arrived = Lease::Clock::now()}).first->second;
  held.begun = true;
  if (held.keeper) {
    held.keeper->release();  // its hold is taken again below, and renewed while it waits
    held.keeper.reset();
  }
  for (;;) {
    Lease lease(options_.turn_lease);
    auto poll = options_.first_poll;
    for (;;) {
      const auto sent = Lease::Clock::now();
      const auto taken = co_await store_->take(chat_id, update_id);
      if (taken == TurnStore::Taken::handled) {
        held_->erase(key);
        co_return false;
      }
      if (taken == TurnStore::Taken::first && sent >= held.arrived + order_window_now()) {
        lease.confirmed(sent);  // its window passed before the take looked: no look is needed
        keep(held, key, lease);
        co_return true;
      }
      if (taken == TurnStore::Taken::taken || taken == TurnStore::Taken::first) {
        lease.confirmed(sent);
        break;
      }
      // The same update is another host's: wait for its outcome.
      co_await sleep_for(poll);
      poll = std::min(poll * 2, options_.max_poll);
    }
    if (const auto due = held.arrived + order_window_now(); due > Lease::Clock::now()) {
      co_await sleep_until(due);
    }
    poll = options_.first_poll;
    for (;;) {
      const auto sent = Lease::Clock::now();
      const auto standing = co_await store_->look(chat_id, update_id);
      if (standing == TurnStore::Standing::lost) {
        break;  // take it again: it may have been handled meanwhile
      }
      lease.confirmed(sent);
      if (standing == TurnStore::Standing::first) {
        keep(held, key, lease);
        co_return true;
      }
      co_await sleep_for(poll);
      poll = std::min(poll * 2, options_.max_poll);
    }
  }
}

void LeasedTurns::keep(Held& held, Key key, Lease lease) {
  held.keeper = std::make_shared<LeaseKeeper>(ex_, lease, renewal(store_, key.first, key.second));
  asio::co_spawn(
      ex_,
      watch(held.keeper, log_,
            "Update " + std::to_string(key.second) + " of chat " + std::to_string(key.first)),
      asio::detached);
}

std::chrono::milliseconds LeasedTurns::order_window_now() const {
  return presence_->alone() ? std::chrono::milliseconds(0) : options_.order_window;
}

awaitable<void> LeasedTurns::end(std::int64_t chat_id, std::int64_t update_id) {
  if (const auto held = held_->find({chat_id, update_id}); held != held_->end()) {
    if (held->second.keeper) {
      held->second.keeper->release();
    }
    held_->erase(held);
  }
  co_await store_->end(chat_id, update_id);
}

}  // namespace host::coordination
