#pragma once
// The bot as `topup-bot run` builds it (settings, SQLite store, host namespace, the real loader
// and modules, the real dispatcher and memory dialogue storage), minus the network: messages go
// to a transport that only counts them, and updates are handed to the dispatcher directly.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "host/app/runtime.hpp"
#include "host/bot_framework/dispatcher.hpp"
#include "host/bot_framework/transport.hpp"
#include "host/bot_framework/types.hpp"
#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"
#include "tests/support/temp_files.hpp"

namespace bench {

// Sends nothing; counts what the bot would have sent.
class DiscardingTransport final : public host::bot::BotTransport {
 public:
  host::awaitable<void> send_message(std::int64_t, std::string,
                                     std::optional<host::bot::InlineKeyboardMarkup>) override {
    ++messages;
    co_return;
  }
  host::awaitable<void> answer_callback_query(std::string) override {
    ++answers;
    co_return;
  }

  std::int64_t messages = 0;
  std::int64_t answers = 0;
};

inline host::Settings bench_settings(const std::filesystem::path& db, bool group_commit) {
  const std::string toml =
      "[http]\nlisten = \"127.0.0.1:0\"\n"
      "[metrics]\nlisten = \"127.0.0.1:0\"\n"
      "[store]\naccounts = \"sqlite:" +
      db.string() + "\"\n" + "group_commit = " + (group_commit ? "true" : "false") + "\n" +
      "dialogue = \"memory\"\n" +
      "[log]\nlevel = \"warning\"\n"
      "[modules]\nload = [\"handlers.payments.molvane\"]\n"
      "[config]\nYOOMONEY_ENABLE = true\nYOOMONEY_ID = \"4100\"\n"
      "YOOMONEY_SECRET_KEY = \"bench-secret\"\n";
  return host::Settings::parse(
      toml, [](std::string_view) { return std::nullopt; }, "bench");
}

class BenchBot {
 public:
  explicit BenchBot(std::string_view tag, bool group_commit = true)
      : db_("topup-bench-" + std::string(tag)),
        runtime_(
            bench_settings(db_.path(), group_commit), [](std::string_view) { return std::nullopt; },
            log_, options()) {
    runtime_.load();
  }

  // A button press in a private chat whose id is also the user's.
  host::bot::Update press(std::int64_t chat, std::string data) {
    return {.update_id = ++update_id_,
            .callback_query = host::bot::CallbackQuery{
                .id = std::to_string(update_id_),
                .from_user = {.id = chat, .first_name = "Bench"},
                .message = host::bot::Message{.message_id = 1, .chat = {.id = chat}},
                .data = std::move(data)}};
  }

  // Handles one update to its end.
  void process(host::bot::Update update) {
    auto& io = runtime_.io();
    boost::asio::co_spawn(io, runtime_.dispatcher().process_update(std::move(update)),
                          boost::asio::detached);
    drain();
  }

  // Feeds the updates as the poller does (each chat's in order, chats concurrently) and returns
  // once every one has been handled.
  void feed(std::vector<host::bot::Update> updates) {
    for (auto& update : updates) {
      if (!runtime_.dispatcher().feed_update(std::move(update))) {
        throw std::runtime_error("the dispatcher refused an update: feed fewer at once");
      }
    }
    drain();
  }

  const DiscardingTransport& sent() const { return *transport_; }
  host::Logger& log() { return log_; }

 private:
  host::app::RuntimeOptions options() {
    auto transport = std::make_unique<DiscardingTransport>();
    transport_ = transport.get();
    return {.chat = std::move(transport)};
  }

  // Runs the event loop until no handler has work left (a store operation in progress counts
  // as work, so this also waits for the store's thread).
  void drain() {
    auto& io = runtime_.io();
    io.restart();
    io.run();
  }

  host::Logger log_{host::LogLevel::warning};
  testing_support::TempDatabase db_;
  DiscardingTransport* transport_ = nullptr;  // owned by the runtime; set before it is made
  host::app::Runtime runtime_;
  std::int64_t update_id_ = 0;
};

// The resident set size of this process (VmRSS in /proc/self/status), in bytes.
inline std::int64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoll(line.substr(6)) * 1024;
    }
  }
  return -1;
}

}  // namespace bench
