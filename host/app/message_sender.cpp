#include "host/app/message_sender.hpp"

#include <thread>

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "host/telegram/bot_api.hpp"

namespace host::app {
namespace {

namespace asio = boost::asio;

constexpr auto kRequestTimeout = std::chrono::seconds(10);

}  // namespace

// An event loop on a thread of its own, named for top and perf.
class MessageSender::Thread {
 public:
  Thread()
      : work_(asio::make_work_guard(io_)), thread_([this] {
          pthread_setname_np(pthread_self(), "topup-send");
          io_.run();
        }) {}
  ~Thread() { stop(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  executor get_executor() { return io_.get_executor(); }
  // Drops what is still queued and joins the thread; the loop itself, and the sockets and timers
  // made on it, stay until it is destroyed.
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

namespace {

std::unique_ptr<telegram::BotApi> sender_api(executor ex, const Settings::Telegram& telegram,
                                             Logger& log, telegram::FailureObserver failed,
                                             std::shared_ptr<http::TlsContext> tls) {
  // Flood control is the outbox's to wait out, for every message at once.
  auto api = std::make_unique<telegram::BotApi>(std::move(ex), telegram.api_url, telegram.token,
                                                log, kRequestTimeout, 0, std::move(tls));
  api->observe_failures(std::move(failed));
  return api;
}

}  // namespace

MessageSender::MessageSender(const Settings::Telegram& telegram, store::AccountStore& store,
                             Logger& log, OutboxOptions options, telegram::FailureObserver failed,
                             std::shared_ptr<http::TlsContext> tls)
    : thread_(std::make_unique<Thread>()),
      api_(sender_api(thread_->get_executor(), telegram, log, std::move(failed), std::move(tls))),
      outbox_(std::make_unique<Outbox>(thread_->get_executor(), store, *api_, log, options)) {}

MessageSender::MessageSender(executor ex, bot::BotTransport& transport, store::AccountStore& store,
                             Logger& log, OutboxOptions options)
    : outbox_(std::make_unique<Outbox>(std::move(ex), store, transport, log, options)) {}

MessageSender::~MessageSender() {
  // The sends in flight use the outbox and the client, so their thread stops first; the client's
  // sockets then close while the loop they were made on still exists.
  if (thread_) {
    thread_->stop();
  }
}

}  // namespace host::app
