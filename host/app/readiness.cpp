#include "host/app/readiness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/dialogue_storage/storage.hpp"
#include "host/errors.hpp"
#include "host/logger/logger.hpp"
#include "host/telegram/bot_api.hpp"

namespace host::app {
namespace {

namespace asio = boost::asio;

// One probe read of a store, shared with the coroutine that makes it so that a store that never
// answers leaves nothing dangling behind.
struct StoreProbe {
  explicit StoreProbe(executor ex) : answered(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer answered;  // cancelled when the read has come back
  asio::cancellation_signal cancel;
  bool done = false;
  std::optional<std::string> failure;
};

}  // namespace

Readiness::Readiness(executor ex, store::AccountStore& store, dialogue::DialogueStorage& dialogues,
                     telegram::BotApi* telegram, Logger& log, ReadinessOptions options)
    : ex_(std::move(ex)),
      store_(store),
      dialogues_(dialogues),
      telegram_(telegram),
      log_(log),
      options_(options) {}

Readiness::~Readiness() = default;

void Readiness::start() {
  taking_work_ = true;
  if (telegram_ == nullptr) {
    return;
  }
  checking_ = true;
  asio::co_spawn(ex_, check_telegram(),
                 asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr) {
                   checking_ = false;
                   checks_ended_.notify();
                 }));
}

void Readiness::stop() {
  stopping_ = true;
  taking_work_ = false;
  if (checking_) {
    cancel_.emit(asio::cancellation_type::terminal);
  }
}

awaitable<void> Readiness::stopped() {
  co_await checks_ended_.wait([this] { return !checking_; }, std::chrono::seconds(15));
}

void Readiness::telegram_answered() {
  telegram_failure_.reset();
}

void Readiness::telegram_failed(std::string reason) {
  telegram_failure_ = std::move(reason);
}

std::optional<bool> Readiness::telegram_reachable() const {
  if (telegram_ == nullptr) {
    return std::nullopt;
  }
  return !telegram_failure_;
}

awaitable<void> Readiness::check_telegram() {
  // A stop cancels the call or the wait in progress; the loop then ends by itself.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!stopping_) {
    try {
      co_await telegram_->get_me();
      telegram_answered();
    } catch (const std::exception& e) {
      if (stopping_) {
        break;
      }
      telegram_failed(e.what());
    }
    asio::steady_timer next(
        ex_, telegram_failure_ ? options_.check_again_after_failure : options_.check_every);
    co_await next.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

awaitable<std::optional<std::string>> Readiness::probe(std::function<awaitable<void>()> read,
                                                       std::shared_ptr<bool> pending) {
  if (*pending) {
    co_return "the last probe read has not come back";
  }
  auto probe = std::make_shared<StoreProbe>(ex_);
  *pending = true;
  asio::co_spawn(
      ex_,
      [read = std::move(read), probe]() -> awaitable<void> {
        try {
          co_await read();
        } catch (...) {
          probe->failure = message_of(std::current_exception());
        }
      },
      asio::bind_cancellation_slot(probe->cancel.slot(), [probe, pending](std::exception_ptr) {
        probe->done = true;
        *pending = false;
        probe->answered.cancel();
      }));
  if (!probe->done) {
    probe->answered.expires_after(options_.store_timeout);
    co_await probe->answered.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!probe->done) {
    probe->cancel.emit(asio::cancellation_type::terminal);
    co_return "no answer to a probe read within " + std::to_string(options_.store_timeout.count()) +
        " ms";
  }
  co_return probe->failure;
}

void Readiness::log_problems(const std::string& problems) {
  if (problems == logged_problems_) {
    return;
  }
  if (problems.empty()) {
    log_.info("Ready again: the stores and Telegram answer");
  } else {
    // One line: the reasons, each of which ends in a newline, joined by "; ".
    std::string line;
    for (std::size_t start = 0, end; start < problems.size(); start = end + 1) {
      end = problems.find('\n', start);
      line += (line.empty() ? "" : "; ") + problems.substr(start, end - start);
    }
    log_.warning("Not ready (/readyz answers 503): " + line);
  }
  logged_problems_ = problems;
}

void Readiness::watch_updates(std::function<std::optional<std::string>()> held_back) {
  updates_held_back_ = std::move(held_back);
}

awaitable<http::Response> Readiness::answer(Detail detail) {
  std::string reasons;
  if (stopping_) {
    reasons = "stopping\n";
  } else if (!taking_work_) {
    reasons = "starting\n";
  } else {
    using namespace asio::experimental::awaitable_operators;
    auto accounts = probe([this]() -> awaitable<void> { co_await store_.get_balance(0); },
                          store_probe_pending_);
    auto dialogues = probe(
        [this]() -> awaitable<void> {
          co_await dialogues_.get_state({0, 0});
        },
        dialogue_probe_pending_);
    const auto [store_problem, dialogue_problem] =
        co_await (std::move(accounts) && std::move(dialogues));
    if (store_problem) {
      reasons += "store: " + *store_problem + "\n";
    }
    if (dialogue_problem) {
      reasons += "dialogues: " + *dialogue_problem + "\n";
    }
    if (telegram_failure_) {
      reasons += "telegram: " + *telegram_failure_ + "\n";
    }
    if (updates_held_back_) {
      if (const auto held = updates_held_back_()) {
        reasons += "updates: " + *held + "\n";
      }
    }
    log_problems(reasons);
  }
  if (reasons.empty()) {
    co_return http::Response{.status = 200, .body = "ready\n", .content_type = "text/plain"};
  }
  co_return http::Response{.status = 503,
                           .body = detail == Detail::reasons ? reasons : "not ready\n",
                           .content_type = "text/plain"};
}

}  // namespace host::app
