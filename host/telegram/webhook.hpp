#pragma once
#include <string>

#include "host/async.hpp"
#include "host/http/server.hpp"

namespace host {
class Logger;
}

namespace host::bot {
class Dispatcher;
}

namespace host::telegram {

// The handler of the Telegram route in webhook mode. A request whose
// X-Telegram-Bot-Api-Secret-Token header is missing or differs from `secret_token` gets 401; a
// body that is not an Update gets 400; an update is queued with the dispatcher (on
// `dispatcher_executor`, where the dispatcher runs) and answered 200 at once, before it is
// handled, or answered 503 when the dispatcher refuses it, so that Telegram sends it again. Throws
// std::invalid_argument when the secret is empty or not one Telegram accepts (1-256 characters of
// A-Z, a-z, 0-9, '_' and '-').
http::Handler make_webhook_handler(executor dispatcher_executor, bot::Dispatcher& dispatcher,
                                   std::string secret_token, Logger& log);

}  // namespace host::telegram
