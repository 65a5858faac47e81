#include "host/app/update_middlewares.hpp"

#include <exception>
#include <optional>
#include <string>

#include "host/logger/logger.hpp"

namespace host::app {
namespace {

awaitable<void> in_turn(coordination::ChatTurns& turns, Logger& log, const bot::UpdateEvent& event,
                        bot::Next next) {
  const auto update_id = event.update.update_id;
  const auto which =
      "Update " + std::to_string(update_id) + " of chat " + std::to_string(event.chat_id);
  std::optional<std::string> unknown;
  try {
    if (!co_await turns.begin(event.chat_id, update_id)) {
      log.info(which + " was handled before: not handled again");
      co_return;
    }
  } catch (const std::exception& e) {
    unknown = e.what();
  }
  if (unknown) {
    log.warning(which + " is handled without waiting for its turn: " + *unknown);
  }
  std::exception_ptr failure;
  try {
    co_await next();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await turns.end(event.chat_id, update_id);
  } catch (const std::exception& e) {
    log.warning(which +
                ": its turn could not be ended, so the chat's next update waits for its lease: " +
                e.what());
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

awaitable<void> counted(HostMetrics& metrics, bot::Next next) {
  const auto began = std::chrono::steady_clock::now();
  try {
    co_await next();
  } catch (...) {
    metrics.update_handled(true, std::chrono::steady_clock::now() - began);
    throw;
  }
  metrics.update_handled(false, std::chrono::steady_clock::now() - began);
}

}  // namespace

bot::Middleware take_chat_turns(coordination::ChatTurns& turns, Logger& log) {
  return [&turns, &log](const bot::UpdateEvent& event, bot::Next next) {
    return in_turn(turns, log, event, std::move(next));
  };
}

bot::Arrival hold_chat_turns(coordination::ChatTurns& turns) {
  return [&turns](const bot::UpdateEvent& event) {
    turns.arrived(event.chat_id, event.update.update_id);
  };
}

bot::Middleware count_updates(HostMetrics& metrics) {
  return [&metrics](const bot::UpdateEvent&, bot::Next next) {
    return counted(metrics, std::move(next));
  };
}

}  // namespace host::app
