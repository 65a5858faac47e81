#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "host/async.hpp"
#include "host/bot_framework/types.hpp"
#include "host/sandbox/chat_log.hpp"

namespace host::http {
class Server;
}
namespace host::bot {
class Dispatcher;
}
namespace host::store {
class AccountStore;
}

namespace host::sandbox {

// What the chat page talks to: the chats, and the bot's own dispatcher and store.
struct ChatSite {
  ChatSite(std::shared_ptr<ChatLog> chats_, bot::Dispatcher& dispatcher_,
           store::AccountStore& store_, executor dispatcher_executor_)
      : chats(std::move(chats_)),
        dispatcher(dispatcher_),
        store(store_),
        dispatcher_executor(std::move(dispatcher_executor_)) {}

  std::shared_ptr<ChatLog> chats;
  bot::Dispatcher& dispatcher;
  store::AccountStore& store;
  executor dispatcher_executor;
  std::atomic<std::int64_t> last_update_id{0};
};

// The user of a sandbox chat: "Sandbox User", whose id is the chat's.
bot::User sandbox_user(std::int64_t chat);

// Hands an update to the bot's dispatcher on its own executor, as the Telegram webhook does, with
// the next update id (and a callback query's id). Throws std::runtime_error when the dispatcher
// refuses it for now.
awaitable<void> deliver(std::shared_ptr<ChatSite> site, bot::Update update);

// The chat page and its API:
//   GET  /sandbox/                 the page (/sandbox/chat.js, /sandbox/sandbox.css)
//   POST /sandbox/api/message      {"chat": 42, "text": "/start"}: a text the person sends
//   POST /sandbox/api/press        {"chat": 42, "message_id": 3, "data": "pay"}: a button pressed
//   GET  /sandbox/api/balance?chat=42
// Messages and presses become Telegram updates from the chat's user ("Sandbox User", whose id is
// the chat's) and go through the bot's dispatcher like updates from Telegram.
void mount_chat(http::Server& server, std::shared_ptr<ChatSite> site);

}  // namespace host::sandbox
