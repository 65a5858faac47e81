#include "host/coordination/lease.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace host::coordination {
namespace asio = boost::asio;

struct LeaseKeeper::State {
  State(executor ex_, Lease lease_, Renew renew_)
      : ex(ex_), lease(lease_), renew(std::move(renew_)), wake(ex_), next_try(lease.renew_at()) {}

  executor ex;
  Lease lease;
  Renew renew;
  asio::steady_timer wake;  // kept() sleeps on it; cancelled by a renewal's answer and release()
  Lease::Clock::time_point next_try;
  bool renewing = false;
  bool released = false;
  bool lost = false;
};

awaitable<void> LeaseKeeper::renew_once(std::shared_ptr<State> state) {
  const auto sent = Lease::Clock::now();
  try {
    if (co_await state->renew()) {
      state->lease.confirmed(sent);
      state->next_try = state->lease.renew_at();
    } else {
      state->lost = true;
    }
  } catch (const std::exception&) {
    state->next_try = Lease::Clock::now() + state->lease.retry_after();
  }
  state->renewing = false;
  state->wake.cancel();
}

LeaseKeeper::LeaseKeeper(executor ex, Lease lease, Renew renew)
    : state_(std::make_shared<State>(std::move(ex), lease, std::move(renew))) {}

LeaseKeeper::~LeaseKeeper() {
  release();
}

awaitable<LeaseEnd> LeaseKeeper::kept() {
  const auto state = state_;
  for (;;) {
    if (state->released) {
      co_return LeaseEnd::released;
    }
    if (state->lost) {
      co_return LeaseEnd::lost;
    }
    const auto now = Lease::Clock::now();
    if (!state->lease.live(now)) {
      co_return LeaseEnd::lapsed;
    }
    if (!state->renewing && now >= state->next_try) {
      state->renewing = true;
      asio::co_spawn(state->ex, renew_once(state), asio::detached);
    }
    state->wake.expires_at(state->renewing ? state->lease.ends()
                                           : std::min(state->next_try, state->lease.ends()));
    co_await state->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void LeaseKeeper::release() {
  state_->released = true;
  state_->wake.cancel();
}

const Lease& LeaseKeeper::lease() const {
  return state_->lease;
}

}  // namespace host::coordination
