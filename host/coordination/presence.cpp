#include "host/coordination/presence.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace host::coordination {
namespace asio = boost::asio;

struct Presence::State {
  State(executor ex, std::shared_ptr<PresenceStore> store_, std::chrono::milliseconds length)
      : store(std::move(store_)), lease(length), wake(std::move(ex)) {}

  std::shared_ptr<PresenceStore> store;
  Lease lease;
  Lease::Clock::time_point announced{};
  Lease::Clock::time_point alone_until{};
  Lease::Clock::time_point next_renewal{};
  asio::steady_timer wake;  // the renewals sleep on it; cancelled when the Presence goes
  bool stopped = false;
};

awaitable<std::unique_ptr<Presence>> Presence::announce(executor ex,
                                                        std::shared_ptr<PresenceStore> store,
                                                        std::chrono::milliseconds lease) {
  auto state = std::make_shared<State>(ex, std::move(store), lease);
  state->announced = Lease::Clock::now();
  const auto live = co_await state->store->announce(lease);
  state->lease.confirmed(state->announced);
  state->next_renewal = state->lease.renew_at();
  if (live <= 1) {
    state->alone_until = state->announced + lease / 2;
  }
  asio::co_spawn(ex, keep_renewing(state), asio::detached);
  co_return std::unique_ptr<Presence>(new Presence(std::move(state)));
}

Presence::Presence(std::shared_ptr<State> state) : state_(std::move(state)) {}

Presence::~Presence() {
  state_->stopped = true;
  state_->wake.cancel();
}

bool Presence::alone(Lease::Clock::time_point now) const {
  return now >= state_->announced + state_->lease.length() && now < state_->alone_until;
}

awaitable<void> Presence::renew(std::shared_ptr<State> state) {
  const auto sent = Lease::Clock::now();
  try {
    const auto live = co_await state->store->announce(state->lease.length());
    state->lease.confirmed(sent);
    state->alone_until = live <= 1 ? sent + state->lease.length() / 2 : Lease::Clock::time_point{};
    state->next_renewal = state->lease.renew_at();
  } catch (const std::exception&) {
    // Another host may be live: it is not known until a renewal is confirmed.
    state->alone_until = {};
    state->next_renewal = Lease::Clock::now() + state->lease.retry_after();
  }
}

awaitable<void> Presence::keep_renewing(std::shared_ptr<State> state) {
  for (;;) {
    state->wake.expires_at(state->next_renewal);
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->stopped) {
      co_return;
    }
    co_await renew(state);
    if (state->stopped) {
      co_return;
    }
  }
}

}  // namespace host::coordination
