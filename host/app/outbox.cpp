#include "host/app/outbox.hpp"

#include <algorithm>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/errors.hpp"
#include "host/telegram/bot_api.hpp"
#include "host/text/time.hpp"

namespace host::app {
namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;

constexpr auto kPruneEvery = std::chrono::hours(1);

// How a failed send ends: Telegram refused it for good, asked to slow down, or it may pass.
enum class Failure { for_good, flood, may_pass };

Failure kind_of(const std::exception& error) {
  const auto* refusal = dynamic_cast<const telegram::ApiError*>(&error);
  if (refusal == nullptr) {
    return Failure::may_pass;  // no answer, or not a Bot API one
  }
  const int code = refusal->error_code();
  if (code == 429) {
    return Failure::flood;
  }
  // A bad request, a blocked bot, a chat that is gone: the same message would fail again. A
  // revoked token (401) or another bot polling (409) is the operator's to fix, not the message's.
  if (code >= 400 && code < 500 && code != 401 && code != 409) {
    return Failure::for_good;
  }
  return Failure::may_pass;
}

std::chrono::steady_clock::duration spacing(double per_second) {
  return per_second > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(1.0 / per_second))
                        : std::chrono::steady_clock::duration::zero();
}

std::string seconds_text(std::chrono::milliseconds length) {
  std::ostringstream out;
  out << std::chrono::duration<double>(length).count() << " s";
  return out.str();
}

std::string message_label(const store::OutboxMessage& message) {
  return "Message " + std::to_string(message.id) + " to chat " + std::to_string(message.chat_id);
}

}  // namespace

Outbox::Outbox(executor ex, store::AccountStore& store, bot::BotTransport& transport, Logger& log,
               OutboxOptions options)
    : ex_(std::move(ex)),
      store_(store),
      transport_(transport),
      log_(log),
      options_(options),
      wake_(ex_) {}

Outbox::~Outbox() = default;

void Outbox::start() {
  running_ = true;
  asio::co_spawn(ex_, run(), [this](std::exception_ptr error) {
    if (error) {
      log_.error("The sender of messages to users stopped: " + message_of(error));
    }
    running_ = false;
    stopped_.notify();
  });
}

void Outbox::wake() noexcept {
  try {
    asio::post(ex_, [this] {
      next_claim_ = {};
      wake_.cancel();
    });
  } catch (...) {
    // Only an allocation can fail here; the sender's next round claims the message.
  }
}

awaitable<std::size_t> Outbox::stop(std::chrono::milliseconds limit) {
  // On the sender's own executor, whoever asks; the caller resumes on its own.
  co_return co_await asio::co_spawn(
      ex_,
      [this, limit]() -> awaitable<std::size_t> {
        stopping_ = true;
        wake_.cancel();
        co_await stopped_.wait([this] { return !running_ && sending_ == 0; }, limit);
        if (!sent_.empty()) {
          co_await flush_marks();
        }
        const auto left = held();
        if (left > 0) {
          log_.info(std::to_string(left) +
                    " messages to users are still queued; they are sent after the next start");
        }
        co_return left;
      },
      asio::use_awaitable);
}

std::size_t Outbox::held() const {
  std::size_t count = 0;
  for (const auto& [id, chat] : chats_) {
    count += chat.queue.size();
  }
  return count;
}

awaitable<void> Outbox::run() {
  while (!stopping_) {
    const auto now = Clock::now();
    // Renewed before claiming: a claim after an outage longer than the hold must find this
    // sender's messages held again, not due.
    if (now >= next_renewal_) {
      co_await renew_holds();
    }
    if (now >= next_claim_ && held() < std::max<std::size_t>(options_.claim_batch / 2, 1)) {
      co_await claim_more();
    }
    start_due_sends();
    if (!sent_.empty() && (now >= next_mark_ || sent_.size() >= options_.claim_batch)) {
      co_await flush_marks();
    }
    if (now >= next_prune_) {
      next_prune_ = now + kPruneEvery;
      try {
        co_await store_.prune_sent(unix_ms() - options_.keep_sent.count());
      } catch (const std::exception& e) {
        log_.warning(std::string("Pruning the sent messages failed: ") + e.what());
      }
    }
    if (stopping_) {
      break;
    }
    wake_.expires_at(next_wake());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

awaitable<void> Outbox::claim_more() {
  const auto sent = Clock::now();
  next_claim_ = sent + options_.look_every;
  const auto wanted = options_.claim_batch - held();
  std::vector<store::OutboxMessage> claimed;
  try {
    claimed = co_await store_.claim_messages(wanted, options_.hold);
  } catch (const std::exception& e) {
    log_.warning(std::string("Reading the messages to users failed: ") + e.what());
    co_return;
  }
  // A full batch says more may be waiting (a backlog after an outage or a restart): the next
  // claim goes as soon as there is room, not at the next look.
  if (claimed.size() == wanted) {
    next_claim_ = {};
  }
  for (auto& message : claimed) {
    // A message queued here already (its hold had lapsed in the store) is not queued twice.
    const auto [hold, fresh] = holds_.try_emplace(message.id, options_.hold);
    hold->second.confirmed(sent);
    if (fresh) {
      chats_[message.chat_id].queue.push_back(std::move(message));
    }
  }
}

bool Outbox::held_here(std::int64_t id) const {
  const auto hold = holds_.find(id);
  return hold != holds_.end() && hold->second.live();
}

void Outbox::start_due_sends() {
  const auto now = Clock::now();
  if (stopping_ || now < paused_until_) {
    return;
  }
  // The chats whose next message may go now, oldest message first.
  std::vector<std::pair<std::int64_t, Chat*>> due;
  for (auto& [id, chat] : chats_) {
    if (!chat.sending && !chat.queue.empty() && now >= chat.next_send &&
        held_here(chat.queue.front().id)) {
      due.emplace_back(chat.queue.front().id, &chat);
    }
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [first, chat] : due) {
    if (sending_ >= options_.in_flight || Clock::now() < next_global_) {
      return;
    }
    const auto start = Clock::now();
    next_global_ = std::max(next_global_, start) + spacing(options_.global_per_second);
    chat->next_send = start + spacing(options_.chat_per_second);
    chat->sending = true;
    ++sending_;
    asio::co_spawn(ex_, deliver(chat->queue.front()), [this](std::exception_ptr error) {
      if (error) {
        log_.error("Sending a message to a user failed: " + message_of(error));
      }
      --sending_;
      if (stopping_ && sending_ == 0) {
        stopped_.notify();
      }
      wake_.cancel();  // a chat is free again
    });
  }
}

awaitable<void> Outbox::deliver(store::OutboxMessage message) {
  const auto label = message_label(message);
  auto& chat = chats_[message.chat_id];
  std::optional<std::string> failure;
  Failure kind = Failure::may_pass;
  std::optional<std::chrono::seconds> retry_after;
  const auto started = Clock::now();
  try {
    co_await transport_.send_message(message.chat_id, message.text, std::nullopt);
  } catch (const std::exception& e) {
    failure = e.what();
    kind = kind_of(e);
    if (const auto* refusal = dynamic_cast<const telegram::ApiError*>(&e)) {
      retry_after = refusal->retry_after();
    }
  }
  if (!failure) {
    if (options_.on_sent) {
      options_.on_sent();
    }
    sent_.push_back(message.id);
    pause_ = 0ms;
    holds_.erase(message.id);
    chat.queue.pop_front();
  } else if (kind == Failure::flood) {
    pause_after("Telegram asks to slow down (" + *failure + ")", retry_after, started);
  } else {
    const auto age = std::chrono::milliseconds(unix_ms() - message.created_ms);
    const bool give_up = kind == Failure::for_good || age >= options_.give_up_after;
    if (give_up) {
      const auto why = kind == Failure::for_good
                           ? *failure
                           : *failure + " (still failing after " + seconds_text(age) + ")";
      log_.error(label + " failed for good: " + why);
      if (options_.on_failed) {
        options_.on_failed();
      }
      try {
        co_await store_.mark_failed(message.id, why, unix_ms());
      } catch (const std::exception& e) {
        log_.warning(label + " could not be marked failed: " + e.what());
      }
      holds_.erase(message.id);
      chat.queue.pop_front();
    } else {
      pause_after(*failure, std::nullopt, started);
      try {
        co_await store_.retry_message(message.id, *failure);
      } catch (const std::exception& e) {
        log_.warning(label + " could not be marked for a retry: " + e.what());
      }
      ++chat.queue.front().attempts;
    }
  }
  chat.sending = false;
  if (chat.queue.empty()) {
    chats_.erase(message.chat_id);
  }
}

void Outbox::pause_after(const std::string& reason, std::optional<std::chrono::seconds> asked,
                         Clock::time_point send_started) {
  if (send_started < pause_began_) {
    return;  // sent before the pause began, it met the same failure: the pause covers it
  }
  pause_ = asked ? std::chrono::milliseconds(*asked)
                 : std::clamp(pause_ * 2, options_.first_pause, options_.max_pause);
  pause_began_ = Clock::now();
  paused_until_ = pause_began_ + pause_;
  log_.warning("Messages to users paused for " + seconds_text(pause_) + ": " + reason + "; " +
               std::to_string(held()) + " waiting");
}

awaitable<void> Outbox::flush_marks() {
  next_mark_ = Clock::now() + options_.mark_every;
  auto ids = std::move(sent_);
  sent_.clear();
  try {
    co_await store_.mark_sent(ids, unix_ms());
  } catch (const std::exception& e) {
    log_.warning(std::string("Marking messages to users sent failed: ") + e.what());
    sent_.insert(sent_.end(), ids.begin(), ids.end());
  }
}

awaitable<void> Outbox::renew_holds() {
  const auto sent = Clock::now();
  next_renewal_ = sent + options_.hold / 3;
  std::vector<std::int64_t> ids = sent_;
  for (const auto& [id, hold] : holds_) {
    ids.push_back(id);
  }
  if (ids.empty()) {
    co_return;
  }
  std::vector<std::int64_t> renewed;
  try {
    renewed = co_await store_.extend_claims(std::move(ids), options_.hold);
  } catch (const std::exception& e) {
    log_.warning(std::string("Holding the messages to users failed: ") + e.what());
    next_renewal_ = sent + options_.hold / 10;  // soon again: the holds run out meanwhile
    co_return;
  }
  std::sort(renewed.begin(), renewed.end());
  const auto still_mine = [&](std::int64_t id) {
    return std::binary_search(renewed.begin(), renewed.end(), id);
  };
  for (auto& [id, hold] : holds_) {
    if (still_mine(id)) {
      hold.confirmed(sent);
    } else {
      hold.end();
    }
  }
  // What the store no longer holds for this sender (another sender took it over once its hold
  // lapsed) is that sender's to send; a message being sent now is let finish.
  for (auto chat = chats_.begin(); chat != chats_.end();) {
    auto& queue = chat->second.queue;
    const auto first_kept = chat->second.sending ? 1 : 0;
    for (auto m = queue.begin() + first_kept; m != queue.end();) {
      if (still_mine(m->id)) {
        ++m;
        continue;
      }
      log_.warning(message_label(*m) + " is held by another sender now: not sent from here");
      holds_.erase(m->id);
      m = queue.erase(m);
    }
    chat = queue.empty() ? chats_.erase(chat) : std::next(chat);
  }
}

Outbox::Clock::time_point Outbox::next_wake() const {
  const auto now = Clock::now();
  auto at = std::min({now + options_.look_every, next_renewal_, next_prune_});
  if (held() < std::max<std::size_t>(options_.claim_batch / 2, 1)) {
    at = std::min(at, next_claim_);
  }
  if (!sent_.empty()) {
    at = std::min(at, next_mark_);
  }
  for (const auto& [id, chat] : chats_) {
    // A message whose hold is not confirmed waits for the next renewal, which `at` holds.
    if (!chat.sending && !chat.queue.empty() && held_here(chat.queue.front().id)) {
      at = std::min(at, std::max({chat.next_send, next_global_, paused_until_}));
    }
  }
  return std::max(at, now);
}

}  // namespace host::app
