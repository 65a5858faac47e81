#pragma once
// A bot transport that keeps what the bot sent, in order, for tests to read, and answers the
// Star transactions it is given.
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

struct SentInvoice {
  std::int64_t chat_id = 0;
  host::bot::Invoice invoice;
};

struct PreCheckoutAnswer {
  std::string id;
  bool ok = false;
  std::optional<std::string> error_message;
};

struct StarRefund {
  std::int64_t user_id = 0;
  std::string charge_id;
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
  host::awaitable<void> send_invoice(std::int64_t chat_id, host::bot::Invoice invoice) override {
    if (fail_sends) {
      throw std::runtime_error("Telegram refused the invoice");
    }
    invoices.push_back({chat_id, std::move(invoice)});
    events.push_back("send_invoice");
    co_return;
  }
  host::awaitable<void> answer_pre_checkout_query(
      std::string id, bool ok, std::optional<std::string> error_message) override {
    pre_checkout_answers.push_back({std::move(id), ok, std::move(error_message)});
    co_return;
  }
  host::awaitable<void> refund_star_payment(std::int64_t user_id, std::string charge_id) override {
    if (refuse_refunds) {
      throw std::runtime_error(*refuse_refunds);
    }
    refunds.push_back({user_id, std::move(charge_id)});
    events.push_back("refund_star_payment");
    co_return;
  }
  host::awaitable<std::vector<host::bot::StarTransaction>> get_star_transactions(
      std::int64_t offset, std::int64_t limit) override {
    std::vector<host::bot::StarTransaction> page;
    for (auto i = offset; i < offset + limit && i < static_cast<std::int64_t>(transactions.size());
         ++i) {
      page.push_back(transactions[static_cast<std::size_t>(i)]);
    }
    co_return page;
  }

  bool fail_sends = false;  // every send fails
  int fail_next_sends = 0;  // the next this many sends fail
  std::vector<SentMessage> sent;
  std::vector<std::string> acknowledged;
  std::vector<std::string> events;  // shared with other recorders to check the order of steps
  std::vector<SentInvoice> invoices;
  std::vector<PreCheckoutAnswer> pre_checkout_answers;
  std::optional<std::string> refuse_refunds;  // refund_star_payment throws this text
  std::vector<StarRefund> refunds;
  std::vector<host::bot::StarTransaction> transactions;  // what get_star_transactions pages
};

}  // namespace testing_support
