#pragma once
#include "host/bot_framework/middleware.hpp"
#include "host/bot_framework/transport.hpp"

namespace host {
class Logger;
}

namespace host::bot {

// Answers each callback query once its handling has ended, whatever its outcome, the way a
// `finally` would, so that the button's progress indicator stops (the modules never answer
// them). The handling's failure is passed on after the answer; a failed answer is then only
// logged, and otherwise passed on itself.
Middleware answer_callback_queries(BotTransport& bot, Logger& log);

}  // namespace host::bot
