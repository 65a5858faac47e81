#include "host/app/outbox.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/telegram/bot_api.hpp"

namespace host::app {
namespace asio = boost::asio;

namespace {

// Telegram's refusals that another try cannot change: a bad request, a blocked bot, a chat that
// is gone. Flood control (429) passes.
bool refused_for_good(const std::exception& error) {
  const auto* refusal = dynamic_cast<const telegram::ApiError*>(&error);
  return refusal != nullptr && refusal->error_code() >= 400 && refusal->error_code() < 500 &&
         refusal->error_code() != 429;
}

}  // namespace

Outbox::Outbox(executor ex, bot::BotTransport& transport, Logger& log, OutboxOptions options)
    : ex_(std::move(ex)), transport_(transport), log_(log), options_(options) {}

Outbox::~Outbox() = default;

void Outbox::post(std::int64_t chat_id, std::string text) {
  if (closed_.load()) {
    throw std::runtime_error("the message to chat " + std::to_string(chat_id) +
                             " was not queued: the bot is stopping");
  }
  if (pending_.fetch_add(1) >= options_.capacity) {
    pending_.fetch_sub(1);
    throw std::runtime_error("the message to chat " + std::to_string(chat_id) +
                             " was not queued: " + std::to_string(options_.capacity) +
                             " messages are already waiting to be sent");
  }
  asio::post(ex_, [this, message = Message{chat_id, std::move(text)}]() mutable {
    waiting_.push_back(std::move(message));
    start_sends();
  });
}

void Outbox::start_sends() {
  while (sending_ < options_.concurrency && !waiting_.empty()) {
    ++sending_;
    auto message = std::move(waiting_.front());
    waiting_.pop_front();
    asio::co_spawn(ex_, deliver(std::move(message)), [this](std::exception_ptr) {
      --sending_;
      if (pending_.fetch_sub(1) == 1) {
        drained_.notify();
      }
      start_sends();
    });
  }
}

awaitable<void> Outbox::deliver(Message message) {
  const std::string to = "Message to chat " + std::to_string(message.chat_id);
  auto wait = options_.first_retry_wait;
  for (int attempt = 1;; ++attempt) {
    std::string failure;
    try {
      co_await transport_.send_message(message.chat_id, message.text, std::nullopt);
      co_return;
    } catch (const std::exception& e) {
      if (refused_for_good(e)) {
        log_.error(to + " not sent: " + e.what());
        co_return;
      }
      if (attempt >= options_.attempts) {
        log_.error(to + " not sent after " + std::to_string(attempt) + " tries: " + e.what());
        co_return;
      }
      failure = e.what();
    }
    log_.warning(to + " not sent (" + failure + "); trying again in " +
                 std::to_string(wait.count()) + " ms");
    asio::steady_timer timer(ex_, wait);
    co_await timer.async_wait(asio::use_awaitable);
    wait *= 2;
  }
}

awaitable<std::size_t> Outbox::close(std::chrono::milliseconds limit) {
  closed_.store(true);
  co_await drained_.wait([this] { return pending_.load() == 0; }, limit);
  const auto left = pending_.load();
  if (left > 0) {
    log_.error(std::to_string(left) + " messages to users were not sent before the bot stopped");
  }
  co_return left;
}

}  // namespace host::app
