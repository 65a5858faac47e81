#pragma once
// The host's middlewares around the handling of Telegram's updates.
#include "host/app/host_metrics.hpp"
#include "host/bot_framework/middleware.hpp"
#include "host/coordination/coordination.hpp"

namespace host {
class Logger;
}

namespace host::app {

// Each update handled in its chat's turn across the hosts that share the store, and a repeated
// delivery not handled again. When the store cannot say whose turn it is, the update is handled
// without waiting (the user is answered rather than left waiting on the store), and its turn,
// which the store may have taken all the same, is ended afterwards as far as the store can be
// reached.
bot::Middleware take_chat_turns(coordination::ChatTurns& turns, Logger& log);
// Each update held for this host the moment it arrives, so that while it waits here behind its
// chat's earlier updates, another host's later update of the chat waits for it too.
bot::Arrival hold_chat_turns(coordination::ChatTurns& turns);

// Counts each update handled, failed or not, and how long its handling took.
bot::Middleware count_updates(HostMetrics& metrics);

}  // namespace host::app
