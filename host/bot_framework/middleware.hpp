#pragma once
// Outer middlewares, as aiogram has them: wrappers around the handling of every update.
#include <cstdint>
#include <functional>

#include "host/async.hpp"
#include "host/bot_framework/types.hpp"

namespace host::bot {

// One update on its way to its handler, as a middleware sees it: the update, the chat whose
// updates are handled one at a time in order, and the user whose dialogue it belongs to.
struct UpdateEvent {
  const Update& update;
  std::int64_t chat_id = 0;
  std::int64_t user_id = 0;
};

// The rest of the handling, the inner middlewares and the handler, as a middleware calls it.
using Next = std::function<awaitable<void>()>;
// An outer middleware, as in aiogram: it wraps the handling of every update. It calls `next`
// once to go on, or not at all to drop the update, and it sees the handling's failure, which it
// passes on (rethrows) unless it means to hide it.
using Middleware = std::function<awaitable<void>(const UpdateEvent& event, Next next)>;
// Told of each update the moment it is queued, before it waits behind its chat's earlier ones.
// It returns at once and does not throw: what it starts runs beside the dispatcher.
using Arrival = std::function<void(const UpdateEvent& event)>;

}  // namespace host::bot
