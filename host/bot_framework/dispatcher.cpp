#include "host/bot_framework/dispatcher.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/errors.hpp"
#include "host/logger/logger.hpp"

namespace host::bot {
namespace asio = boost::asio;

namespace {

// The chat whose updates must stay in order, and the dialogue the update belongs to.
struct Origin {
  std::int64_t chat_id = 0;
  std::int64_t user_id = 0;
};

// A press without its message falls back to the user's id, which in a private chat is also the
// chat's id. A message without a sender uses the chat's id for both. A press by user 7 under a
// message in chat -100 gives {-100, 7}: it queues with the group but has the user's own dialogue.
std::optional<Origin> origin_of(const Update& update) {
  if (update.callback_query) {
    const auto& q = *update.callback_query;
    const auto chat = q.message ? q.message->chat.id : q.from_user.id;
    return Origin{chat, q.from_user.id};
  }
  if (update.message) {
    const auto& m = *update.message;
    return Origin{m.chat.id, m.from_user ? m.from_user->id : m.chat.id};
  }
  return std::nullopt;
}

}  // namespace

Dispatcher::Dispatcher(executor ex, BotTransport& bot, dialogue::DialogueStorage& storage,
                       Logger& log, DispatcherOptions options)
    : ex_(std::move(ex)), bot_(bot), storage_(storage), log_(log), options_(options) {}

Dispatcher::~Dispatcher() {
  *alive_ = false;
}

void Dispatcher::include_router(std::shared_ptr<const Router> router) {
  routers_.push_back(std::move(router));
}

void Dispatcher::outer_middleware(Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
}

void Dispatcher::on_arrival(Arrival arrival) {
  arrivals_.push_back(std::move(arrival));
}

bool Dispatcher::feed_update(Update update) {
  if (pending_ >= options_.max_pending) {
    return false;
  }
  if (update.pre_checkout_query) {
    // Telegram cancels the payment unless the query is answered within 10 s: it is handled at
    // once, beside whatever its chat is busy with, and takes no turn. It reads no store.
    ++pending_;
    unfinished_.insert(update.update_id);
    asio::co_spawn(ex_, process_at_once(std::move(update)), asio::detached);
    return true;
  }
  const auto origin = origin_of(update);
  if (!origin) {
    return true;  // an update kind this bot does not handle: nothing to keep
  }
  if (store_failure_) {
    return false;
  }
  auto [queue, idle] = chat_queues_.try_emplace(origin->chat_id);
  auto& waiting = queue->second;
  if (waiting.size() >= options_.max_waiting_per_chat) {
    return false;
  }
  for (const auto& arrival : arrivals_) {
    arrival({update, origin->chat_id, origin->user_id});
  }
  ++pending_;
  unfinished_.insert(update.update_id);
  const auto later = std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& w) {
    return w.update.update_id > update.update_id;
  });
  waiting.insert(later, Waiting{std::move(update), std::chrono::steady_clock::now()});
  if (idle) {
    asio::co_spawn(ex_, drain_chat(origin->chat_id), asio::detached);
  }
  return true;
}

std::optional<std::string> Dispatcher::holding_back() const {
  if (store_failure_) {
    return "the dialogue store fails: " + *store_failure_;
  }
  if (pending_ >= options_.max_pending) {
    return std::to_string(pending_) + " updates are queued or handled, the most taken at once";
  }
  return std::nullopt;
}

std::optional<std::int64_t> Dispatcher::lowest_unfinished() const {
  if (unfinished_.empty()) {
    return std::nullopt;
  }
  return *unfinished_.begin();
}

void Dispatcher::finished(std::int64_t update_id) {
  if (const auto found = unfinished_.find(update_id); found != unfinished_.end()) {
    unfinished_.erase(found);
  }
  ++finished_count_;
  finishing_.notify();
  if (--pending_ == 0) {
    idle_.notify();
  }
}

awaitable<std::optional<std::string>> Dispatcher::read_state(FSMContext& state) {
  if (store_failure_) {
    throw std::runtime_error("the dialogue store fails, so the state was not read: " +
                             *store_failure_);
  }
  try {
    co_return co_await state.get_state();
  } catch (...) {
    if (!store_failure_) {
      store_failure_ = message_of(std::current_exception());
      log_.warning("The dialogue store fails (" + *store_failure_ +
                   "): updates are refused until it answers again");
      asio::co_spawn(ex_, probe_store(alive_), asio::detached);
    }
    throw;
  }
}

awaitable<void> Dispatcher::probe_store(std::shared_ptr<bool> alive) {
  asio::steady_timer pause(ex_);
  for (;;) {
    pause.expires_after(options_.store_probe_every);
    co_await pause.async_wait(asio::use_awaitable);
    if (!*alive) {
      co_return;
    }
    std::optional<std::string> failure;
    try {
      co_await storage_.get_state({0, 0});
    } catch (...) {
      failure = message_of(std::current_exception());
    }
    if (!*alive) {
      co_return;
    }
    if (!failure) {
      store_failure_.reset();
      log_.info("The dialogue store answers again: updates are taken again");
      co_return;
    }
    store_failure_ = std::move(failure);
  }
}

awaitable<void> Dispatcher::drain_chat(std::int64_t chat_id) {
  asio::steady_timer window(ex_);
  for (;;) {
    auto queue = chat_queues_.find(chat_id);
    if (queue->second.empty()) {
      chat_queues_.erase(queue);
      co_return;
    }
    // The first waiting update goes once its window has passed; an earlier one that arrives
    // meanwhile goes before it, after its own.
    if (const auto due = queue->second.front().arrived + order_window();
        due > std::chrono::steady_clock::now()) {
      window.expires_at(due);
      co_await window.async_wait(asio::use_awaitable);
      continue;
    }
    Update update = std::move(queue->second.front().update);
    queue->second.pop_front();
    const auto update_id = update.update_id;
    co_await process_update(std::move(update));
    finished(update_id);
  }
}

std::chrono::milliseconds Dispatcher::order_window() const {
  return options_.order_window ? options_.order_window() : std::chrono::milliseconds(0);
}

awaitable<void> Dispatcher::process_update(Update update) {
  const auto origin = origin_of(update);
  if (!origin && !update.pre_checkout_query) {
    co_return;
  }
  try {
    if (update.pre_checkout_query) {
      // Outside the middlewares: it takes no turn, and waits for nothing.
      co_await answer_pre_checkout(update);
    } else {
      const UpdateEvent event{update, origin->chat_id, origin->user_id};
      co_await handle_from(0, event);
    }
  } catch (...) {
    log_.error("Update " + std::to_string(update.update_id) +
               " failed: " + message_of(std::current_exception()));
  }
}

awaitable<void> Dispatcher::process_at_once(Update update) {
  const auto update_id = update.update_id;
  co_await process_update(std::move(update));
  finished(update_id);
}

awaitable<void> Dispatcher::answer_pre_checkout(const Update& update) {
  auto query = *update.pre_checkout_query;
  query.bot = &bot_;
  co_await run_first(
      &Router::pre_checkout_queries, std::nullopt, std::nullopt, std::nullopt,
      [&](const auto& handler) { return handler(query); }, query.invoice_payload);
}

awaitable<void> Dispatcher::handle_from(std::size_t index, const UpdateEvent& event) {
  if (index == middlewares_.size()) {
    co_await handle(event);
    co_return;
  }
  const Next next = [this, index, &event] { return handle_from(index + 1, event); };
  co_await middlewares_[index](event, next);
}

awaitable<void> Dispatcher::handle(const UpdateEvent& event) {
  // Bind the messages to the bot so that handlers can answer them.
  Update bound = event.update;
  if (bound.message) {
    bound.message->bot = &bot_;
  }
  if (bound.callback_query && bound.callback_query->message) {
    bound.callback_query->message->bot = &bot_;
  }

  FSMContext state(storage_, {event.chat_id, event.user_id});
  const auto current = co_await read_state(state);
  const Session session{static_cast<std::uint64_t>(bound.update_id)};

  if (bound.callback_query) {
    const auto& query = *bound.callback_query;
    co_await run_first(&Router::callback_queries, query.data, std::nullopt, current,
                       [&](const auto& handler) { return handler(query, state, session); });
    co_return;
  }
  const auto& message = *bound.message;
  const auto call = [&](const auto& handler) { return handler(message, state); };
  // A payment's service message reaches only the handlers of payment messages, whatever the
  // dialogue's state.
  if (message.successful_payment) {
    co_await run_first(&Router::successful_payments, std::nullopt, std::nullopt, current, call,
                       message.successful_payment->invoice_payload);
  } else if (message.refunded_payment) {
    co_await run_first(&Router::refunded_payments, std::nullopt, std::nullopt, current, call,
                       message.refunded_payment->invoice_payload);
  } else {
    co_await run_first(&Router::messages, std::nullopt, message.text, current, call);
  }
}

template <class Registrations, class Call>
awaitable<void> Dispatcher::run_first(Registrations Router::*registrations,
                                      std::optional<std::string> data,
                                      std::optional<std::string> text,
                                      std::optional<std::string> current, Call call,
                                      std::optional<std::string> payload) {
  for (const auto& router : routers_) {
    for (const auto& r : (*router.*registrations)()) {
      if (r.filter.passes(data, text, current, payload)) {
        co_await call(r.handler);
        co_return;
      }
    }
  }
}

awaitable<void> Dispatcher::wait_idle(std::chrono::milliseconds limit) {
  co_await idle_.wait([this] { return pending_ == 0; }, limit);
}

awaitable<void> Dispatcher::wait_finished(std::chrono::milliseconds limit) {
  const auto before = finished_count_;
  co_await finishing_.wait([this, before] { return finished_count_ != before; }, limit);
}

}  // namespace host::bot
