#include "host/bot_framework/callback_answer.hpp"

#include <exception>
#include <string>

#include "host/logger/logger.hpp"

namespace host::bot {
namespace {

awaitable<void> answering(BotTransport& bot, Logger& log, const UpdateEvent& event, Next next) {
  if (!event.update.callback_query) {
    co_await next();
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await next();
  } catch (...) {
    failure = std::current_exception();
  }
  const auto& id = event.update.callback_query->id;
  try {
    co_await bot.answer_callback_query(id);
  } catch (const std::exception& e) {
    if (!failure) {
      throw;
    }
    // The handler's failure is the one worth reporting; this one is only noted.
    log.warning("Callback query " + id + " not acknowledged: " + e.what());
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace

Middleware answer_callback_queries(BotTransport& bot, Logger& log) {
  return [&bot, &log](const UpdateEvent& event, Next next) {
    return answering(bot, log, event, std::move(next));
  };
}

}  // namespace host::bot
