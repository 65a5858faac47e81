#include "host/bot_framework/dispatcher.hpp"

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

void Dispatcher::include_router(std::shared_ptr<const Router> router) {
  routers_.push_back(std::move(router));
}

void Dispatcher::feed_update(Update update) {
  if (update.pre_checkout_query) {
    // Telegram cancels the payment unless the query is answered within 10 s: it is handled at
    // once, beside whatever its chat is busy with, and takes no turn.
    ++pending_;
    asio::co_spawn(ex_, process_at_once(std::move(update)), asio::detached);
    return;
  }
  const auto origin = origin_of(update);
  if (!origin) {
    return;  // an update kind this bot does not handle
  }
  ++pending_;
  auto [queue, idle] = chat_queues_.try_emplace(origin->chat_id);
  queue->second.push_back(std::move(update));
  if (idle) {
    asio::co_spawn(ex_, drain_chat(origin->chat_id), asio::detached);
  }
}

awaitable<void> Dispatcher::drain_chat(std::int64_t chat_id) {
  for (;;) {
    auto queue = chat_queues_.find(chat_id);
    if (queue->second.empty()) {
      chat_queues_.erase(queue);
      co_return;
    }
    Update update = std::move(queue->second.front());
    queue->second.pop_front();
    co_await process_in_turn(chat_id, std::move(update));
    if (--pending_ == 0) {
      idle_.notify();
    }
  }
}

awaitable<void> Dispatcher::process_at_once(Update update) {
  co_await process_update(std::move(update));
  if (--pending_ == 0) {
    idle_.notify();
  }
}

awaitable<void> Dispatcher::process_in_turn(std::int64_t chat_id, Update update) {
  if (options_.turns == nullptr) {
    co_await process_update(std::move(update));
    co_return;
  }
  const auto update_id = update.update_id;
  const auto which = "Update " + std::to_string(update_id) + " of chat " + std::to_string(chat_id);
  bool turn = true;
  std::optional<std::string> failure;
  try {
    turn = co_await options_.turns->begin(chat_id, update_id);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    // The user is answered rather than left waiting on a store that cannot say whose turn it is.
    log_.warning(which + " is handled without waiting for its turn: " + *failure);
  } else if (!turn) {
    log_.info(which + " was handled before: not handled again");
    co_return;
  }
  co_await process_update(std::move(update));
  if (failure) {
    co_return;
  }
  try {
    co_await options_.turns->end(chat_id, update_id);
  } catch (const std::exception& e) {
    log_.warning(which +
                 ": its turn could not be ended, so the chat's next update waits for its "
                 "lease: " +
                 std::string(e.what()));
  }
}

awaitable<void> Dispatcher::process_update(Update update) {
  const auto began = std::chrono::steady_clock::now();
  bool failed = false;
  try {
    co_await handle(update);
  } catch (...) {
    failed = true;
    log_.error("Update " + std::to_string(update.update_id) +
               " failed: " + message_of(std::current_exception()));
  }
  if (options_.on_handled) {
    options_.on_handled(failed, std::chrono::steady_clock::now() - began);
  }
}

awaitable<void> Dispatcher::handle(const Update& update) {
  if (update.pre_checkout_query) {
    auto query = *update.pre_checkout_query;
    query.bot = &bot_;
    co_await run_first(
        &Router::pre_checkout_queries, std::nullopt, std::nullopt, std::nullopt,
        [&](const auto& handler) { return handler(query); }, query.invoice_payload);
    co_return;
  }
  const auto origin = origin_of(update);
  if (!origin) {
    co_return;
  }
  // Bind the messages to the bot so that handlers can answer them.
  Update bound = update;
  if (bound.message) {
    bound.message->bot = &bot_;
  }
  if (bound.callback_query && bound.callback_query->message) {
    bound.callback_query->message->bot = &bot_;
  }

  FSMContext state(storage_, {origin->chat_id, origin->user_id});
  const auto current = co_await state.get_state();
  const Session session{static_cast<std::uint64_t>(update.update_id)};

  if (bound.callback_query) {
    const auto& query = *bound.callback_query;
    auto handling = run_first(&Router::callback_queries, query.data, std::nullopt, current,
                              [&](const auto& handler) { return handler(query, state, session); });
    if (options_.acknowledge_callback_queries) {
      co_await acknowledging(query.id, std::move(handling));
    } else {
      co_await std::move(handling);
    }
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

awaitable<void> Dispatcher::acknowledging(std::string callback_query_id, awaitable<void> handling) {
  std::exception_ptr failure;
  try {
    co_await std::move(handling);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await bot_.answer_callback_query(callback_query_id);
  } catch (const std::exception& e) {
    if (!failure) {
      throw;
    }
    // The handler's failure is the one worth reporting; this one is only noted.
    log_.warning("Callback query " + callback_query_id + " not acknowledged: " + e.what());
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

awaitable<void> Dispatcher::wait_idle(std::chrono::milliseconds limit) {
  co_await idle_.wait([this] { return pending_ == 0; }, limit);
}

}  // namespace host::bot
