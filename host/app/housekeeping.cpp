#include "host/app/housekeeping.hpp"

#include "host/dialogue_storage/storage.hpp"
#include "host/errors.hpp"
#include "host/logger/logger.hpp"

namespace host::app {
namespace {

awaitable<void> forget_stale(dialogue::DialogueStorage& storage, Logger& log,
                             std::chrono::milliseconds every) {
  try {
    const auto removed = co_await storage.forget_stale();
    if (removed > 0) {
      log.info("dialogue storage: removed " + std::to_string(removed) +
               " dialogues nobody had touched within forget_dialogues_after_days");
    }
  } catch (...) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(every).count();
    log.warning("dialogue storage: cannot remove the stale dialogues, trying again in " +
                std::to_string(minutes) + " min: " + message_of(std::current_exception()));
  }
}

}  // namespace

std::unique_ptr<Periodic> dialogue_housekeeping(executor ex, dialogue::DialogueStorage& storage,
                                                Logger& log, std::chrono::milliseconds every) {
  return std::make_unique<Periodic>(
      std::move(ex), every, [&storage, &log, every] { return forget_stale(storage, log, every); });
}

}  // namespace host::app
