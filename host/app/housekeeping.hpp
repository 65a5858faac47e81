#pragma once
#include <chrono>
#include <memory>

#include "host/app/periodic.hpp"

namespace host {
class Logger;
}
namespace host::dialogue {
class DialogueStorage;
}

namespace host::app {

// The removal of the dialogues nobody touched for the storage's forget_after, every `every` on a
// timer of its own, so that no user's request waits for it; a failure is logged and tried again
// at the next pass. Each storage also removes them when it opens, so the first pass comes after
// one interval.
std::unique_ptr<Periodic> dialogue_housekeeping(
    executor ex, dialogue::DialogueStorage& storage, Logger& log,
    std::chrono::milliseconds every = std::chrono::hours(1));

}  // namespace host::app
