#pragma once
// A bot transport that keeps what the bot sent, in order, for tests to read.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/bot_framework/transport.hpp"

namespace testing_support {

struct SentMessage {
  std::int64_t chat_id = 0;
  std::string text;
  std::optional<host::bot::InlineKeyboardMarkup> reply_markup;
};

class RecordingTransport final : public host::bot::BotTransport {
 public:
  host::awaitable<void> send_message(
      std::int64_t chat_id, std::string text,
      std::optional<host::bot::InlineKeyboardMarkup> reply_markup) override {
    if (fail_sends || fail_next_sends > 0) {
      fail_next_sends -= fail_next_sends > 0 ? 1 : 0;
      throw std::runtime_error("Telegram refused the message");
    }
    sent.push_back({chat_id, std::move(text), std::move(reply_markup)});
    events.push_back("send_message");
    co_return;
  }
  host::awaitable<void> answer_callback_query(std::string id) override {
    acknowledged.push_back(std::move(id));
    co_return;
  }

  bool fail_sends = false;  // every send fails
  int fail_next_sends = 0;  // the next this many sends fail
  std::vector<SentMessage> sent;
  std::vector<std::string> acknowledged;
  std::vector<std::string> events;  // shared with other recorders to check the order of steps
};

}  // namespace testing_support
