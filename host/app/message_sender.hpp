#pragma once
#include <memory>

#include "host/account_store/account_store.hpp"
#include "host/app/outbox.hpp"
#include "host/bot_framework/transport.hpp"
#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"
#include "host/telegram/bot_api.hpp"

namespace host::app {

// Sends the messages the store's outbox holds: with the Telegram Bot API from a thread and a
// client of their own, so that sending takes nothing from the event loop; with any other
// transport on the caller's executor.
class MessageSender {
 public:
  // A thread of its own with a Bot API client of its own, on the process's shared TLS context,
  // whose failed calls `failed` is told of on that thread.
  MessageSender(const Settings::Telegram& telegram, store::AccountStore& store, Logger& log,
                OutboxOptions options, telegram::FailureObserver failed,
                std::shared_ptr<http::TlsContext> tls);
  // On `ex`, through `transport`.
  MessageSender(executor ex, bot::BotTransport& transport, store::AccountStore& store, Logger& log,
                OutboxOptions options);
  ~MessageSender();
  MessageSender(const MessageSender&) = delete;
  MessageSender& operator=(const MessageSender&) = delete;

  Outbox& outbox() { return *outbox_; }

 private:
  class Thread;
  // Destroyed last: the client's sockets and the outbox's timers belong to its loop.
  std::unique_ptr<Thread> thread_;
  std::unique_ptr<bot::BotTransport> api_;
  std::unique_ptr<Outbox> outbox_;
};

}  // namespace host::app
