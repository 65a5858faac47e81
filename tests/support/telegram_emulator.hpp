#pragma once
// A small Telegram Bot API emulator on loopback that records every call and answers from a
// per-method script, with the helpers the tests around it share. It plays Telegram's side of a
// payment in Telegram Stars too: the invoices the bot sends, the user's checkout (a pre-checkout
// query that must be answered in time), the payment, and refunds.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "host/async.hpp"
#include "host/http/server.hpp"
#include "host/logger/logger.hpp"
#include "tests/support/run.hpp"

// ASSERT_TRUE for coroutine bodies, where gtest's ASSERT_* (which `return`) cannot be used: fails
// the test and leaves the body.
#define CO_ASSERT_TRUE(condition)                  \
  if (!(condition)) {                              \
    ADD_FAILURE() << "expected true: " #condition; \
    co_return;                                     \
  }

namespace testing_support::telegram {

// Shaped like a real token, so that a leak into a log line is easy to spot.
inline const std::string kToken = "123456789:AAF-test_TOKEN-never-logged";

struct Call {
  std::string method;
  std::string content_type;
  boost::json::value body;                   // null when the body is not JSON
  std::chrono::steady_clock::time_point at;  // when the request came
};

struct Reply {
  unsigned status = 200;
  std::string body;
};

inline host::awaitable<void> sleep_for(std::chrono::milliseconds length) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

inline Reply ok(boost::json::value result) {
  return {200, boost::json::serialize(boost::json::object{{"ok", true}, {"result", result}})};
}

inline Reply refusal(unsigned status, int code, std::string description,
                     std::optional<int> retry_after = std::nullopt) {
  boost::json::object body{{"ok", false}, {"error_code", code}, {"description", description}};
  if (retry_after) {
    body["parameters"] = boost::json::object{{"retry_after", *retry_after}};
  }
  return {status, boost::json::serialize(body)};
}

// A user's checkout of an invoice: the pre-checkout query Telegram asked, and how it ended.
struct Checkout {
  enum class Outcome {
    waiting,    // asked, not answered, within the limit
    paid,       // answered ok in time: the payment's service message is queued
    declined,   // answered not ok, with the reason the user read
    cancelled,  // no answer within the limit: Telegram cancelled the payment
  };
  std::string query_id;
  std::int64_t invoice_message_id = 0;
  std::int64_t user_id = 0;
  std::chrono::steady_clock::time_point asked;
  Outcome outcome = Outcome::waiting;
  std::optional<std::string> error_message;
  std::string charge_id;  // once paid
};

// Answers like telegram-test-api: getUpdates hands out every queued update at once and forgets
// it, whatever the offset (or, after keep_until_confirmed(), as Telegram does: it hands out the
// updates from the offset on and forgets only those below it); answerCallbackQuery and setWebhook
// give a null result. Like Telegram, it keeps the webhook setWebhook sets until deleteWebhook,
// describes it to getWebhookInfo and answers getUpdates 409 while it is set.
class Emulator {
 public:
  struct State {
    std::vector<Call> calls;
    std::map<std::string, std::deque<Reply>> scripts;  // used first, one reply a call
    boost::json::array queued_updates;
    std::int64_t next_message_id = 1;
    std::chrono::milliseconds hold_get_updates{0};  // a long poll that finds nothing
    bool keep_until_confirmed = false;
    std::map<std::string, int> answered;
    std::string webhook_url;  // empty: none is set
    // Payments: the invoices sent (chat_id and the invoice's parameters) by message id, the
    // checkouts, and the bot's Star transactions, oldest first.
    std::map<std::int64_t, boost::json::object> invoices;
    std::vector<Checkout> checkouts;
    std::vector<boost::json::object> star_transactions;
    std::set<std::string> refunded;
    std::chrono::milliseconds pre_checkout_limit{10'000};  // Telegram's
    std::int64_t next_update_id = 1000;
    std::int64_t next_charge = 1;
  };

  Emulator(host::executor ex, host::Logger& log, std::string listen = "127.0.0.1:0")
      : state_(std::make_shared<State>()), server_(ex, options(std::move(listen)), log) {
    for (const auto* method :
         {"sendMessage", "answerCallbackQuery", "getUpdates", "setWebhook", "deleteWebhook",
          "getWebhookInfo", "sendInvoice", "answerPreCheckoutQuery", "refundStarPayment",
          "getStarTransactions"}) {
      server_.route("POST", "/bot" + kToken + "/" + method,
                    [state = state_, method](const host::http::Request& request) {
                      return answer(state, method, request);
                    });
    }
  }

  void start() { server_.start(); }
  host::awaitable<void> stop() {
    server_.stop();
    co_await server_.drain(std::chrono::seconds(2));
  }

  unsigned short port() const { return server_.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

  void script(const std::string& method, Reply reply) {
    state_->scripts[method].push_back(std::move(reply));
  }
  void queue_update(boost::json::object update) {
    state_->queued_updates.push_back(std::move(update));
  }

  void hold_get_updates(std::chrono::milliseconds length) { state_->hold_get_updates = length; }
  void keep_until_confirmed() { state_->keep_until_confirmed = true; }
  // As a webhook-mode bot would have left it.
  void set_webhook(std::string url) { state_->webhook_url = std::move(url); }
  const std::string& webhook() const { return state_->webhook_url; }
  int answered(const std::string& method) const { return state_->answered[method]; }

  // The user presses Pay on the invoice the bot sent as `invoice_message_id`: a pre-checkout query
  // is queued, and its id returned. Throws std::out_of_range for an unknown invoice.
  std::string checkout(std::int64_t invoice_message_id, std::int64_t user_id) {
    const auto& invoice = state_->invoices.at(invoice_message_id);
    const auto id = "pcq-" + std::to_string(state_->checkouts.size() + 1);
    state_->checkouts.push_back({.query_id = id,
                                 .invoice_message_id = invoice_message_id,
                                 .user_id = user_id,
                                 .asked = std::chrono::steady_clock::now()});
    queue_update({{"update_id", state_->next_update_id++},
                  {"pre_checkout_query",
                   {{"id", id},
                    {"from", user(user_id)},
                    {"currency", invoice.at("currency")},
                    {"total_amount", total_of(invoice)},
                    {"invoice_payload", invoice.at("payload")}}}});
    return id;
  }
  // How the checkout stands now; a query left unanswered past the limit is cancelled.
  Checkout checkout_of(const std::string& query_id) const {
    for (auto checkout : state_->checkouts) {
      if (checkout.query_id == query_id) {
        if (checkout.outcome == Checkout::Outcome::waiting && late(*state_, checkout)) {
          checkout.outcome = Checkout::Outcome::cancelled;
        }
        return checkout;
      }
    }
    throw std::out_of_range("no checkout " + query_id);
  }
  void set_pre_checkout_limit(std::chrono::milliseconds limit) {
    state_->pre_checkout_limit = limit;
  }
  // The last invoice the bot sent: its message id, chat_id and parameters.
  std::optional<std::pair<std::int64_t, boost::json::object>> last_invoice() const {
    if (state_->invoices.empty()) {
      return std::nullopt;
    }
    return *state_->invoices.rbegin();
  }
  // A refund made elsewhere (by Telegram, after a dispute): reported as the bot's own would be.
  void refund_elsewhere(const std::string& charge_id) {
    if (payment_of(*state_, charge_id) == nullptr) {
      throw std::out_of_range("no payment " + charge_id);
    }
    refund(*state_, charge_id);
  }
  const std::vector<boost::json::object>& star_transactions() const {
    return state_->star_transactions;
  }

  const std::vector<Call>& calls() const { return state_->calls; }
  std::vector<Call> calls_of(const std::string& method) const {
    std::vector<Call> found;
    for (const auto& call : state_->calls) {
      if (call.method == method) {
        found.push_back(call);
      }
    }
    return found;
  }

 private:
  static host::http::ServerOptions options(std::string listen) {
    host::http::ServerOptions options;
    options.listen = std::move(listen);
    return options;
  }

  static boost::json::object user(std::int64_t id) {
    return {{"id", id}, {"is_bot", false}, {"first_name", "Ann"}};
  }
  static std::int64_t total_of(const boost::json::object& invoice) {
    std::int64_t total = 0;
    for (const auto& price : invoice.at("prices").as_array()) {
      total += price.at("amount").as_int64();
    }
    return total;
  }
  static bool late(const State& state, const Checkout& checkout) {
    return std::chrono::steady_clock::now() - checkout.asked > state.pre_checkout_limit;
  }
  static void queue_service_message(State& state, std::int64_t chat, std::int64_t user_id,
                                    std::string_view field, boost::json::object payment) {
    state.queued_updates.push_back(
        boost::json::object{{"update_id", state.next_update_id++},
                            {"message",
                             {{"message_id", state.next_message_id++},
                              {"from", user(user_id)},
                              {"chat", {{"id", chat}, {"type", "private"}}},
                              {"date", 1797904094},
                              {field, std::move(payment)}}}});
  }
  // The charge's payment, as getStarTransactions lists it; none for an unknown charge.
  static const boost::json::object* payment_of(const State& state, const std::string& charge) {
    for (const auto& t : state.star_transactions) {
      if (t.at("id").as_string() == charge && t.contains("source")) {
        return &t;
      }
    }
    return nullptr;
  }
  static void refund(State& state, const std::string& charge) {
    const auto paid = *payment_of(state, charge);
    const auto& source = paid.at("source").as_object();
    const auto user_id = source.at("user").at("id").as_int64();
    state.refunded.insert(charge);
    state.star_transactions.push_back({{"id", charge},
                                       {"amount", paid.at("amount")},
                                       {"date", 1797904200},
                                       {"receiver", {{"type", "user"}, {"user", user(user_id)}}}});
    queue_service_message(state, user_id, user_id, "refunded_payment",
                          {{"currency", "XTR"},
                           {"total_amount", paid.at("amount")},
                           {"invoice_payload", source.at("invoice_payload")},
                           {"telegram_payment_charge_id", charge}});
  }

  // Telegram's side of the payment methods. The texts of the refusals Telegram's documentation
  // does not give are the MTProto errors of the methods underneath.
  static Reply answer_payment(State& state, const std::string& method,
                              const boost::json::object& params) {
    if (method == "sendInvoice") {
      const auto id = state.next_message_id++;
      state.invoices[id] = params;
      return ok(boost::json::object{{"message_id", id}, {"invoice", params}});
    }
    if (method == "answerPreCheckoutQuery") {
      const auto& id = params.at("pre_checkout_query_id").as_string();
      for (auto& checkout : state.checkouts) {
        if (checkout.query_id != id || checkout.outcome != Checkout::Outcome::waiting) {
          continue;
        }
        if (late(state, checkout)) {
          checkout.outcome = Checkout::Outcome::cancelled;
          return refusal(400, 400, "Bad Request: query is too old and response timeout expired");
        }
        if (!params.at("ok").as_bool()) {
          const auto* text = params.if_contains("error_message");
          if (text == nullptr) {
            return refusal(400, 400, "Bad Request: ERROR_TEXT_EMPTY");
          }
          checkout.outcome = Checkout::Outcome::declined;
          checkout.error_message = std::string(text->as_string());
          return ok(true);
        }
        const auto& invoice = state.invoices.at(checkout.invoice_message_id);
        checkout.outcome = Checkout::Outcome::paid;
        checkout.charge_id = "stxCharge" + std::to_string(state.next_charge++);
        state.star_transactions.push_back({{"id", checkout.charge_id},
                                           {"amount", total_of(invoice)},
                                           {"date", 1797904100},
                                           {"source",
                                            {{"type", "user"},
                                             {"transaction_type", "invoice_payment"},
                                             {"user", user(checkout.user_id)},
                                             {"invoice_payload", invoice.at("payload")}}}});
        queue_service_message(state, invoice.at("chat_id").as_int64(), checkout.user_id,
                              "successful_payment",
                              {{"currency", invoice.at("currency")},
                               {"total_amount", total_of(invoice)},
                               {"invoice_payload", invoice.at("payload")},
                               {"telegram_payment_charge_id", checkout.charge_id},
                               {"provider_payment_charge_id", ""}});
        return ok(true);
      }
      return refusal(400, 400, "Bad Request: QUERY_ID_INVALID");
    }
    if (method == "refundStarPayment") {
      const std::string charge(params.at("telegram_payment_charge_id").as_string());
      const auto* paid = payment_of(state, charge);
      if (paid == nullptr) {
        return refusal(400, 400, "Bad Request: CHARGE_ID_INVALID");
      }
      if (paid->at("source").at("user").at("id") != params.at("user_id")) {
        return refusal(400, 400, "Bad Request: USER_ID_INVALID");
      }
      if (state.refunded.contains(charge)) {
        return refusal(400, 400, "Bad Request: CHARGE_ALREADY_REFUNDED");
      }
      refund(state, charge);
      return ok(true);
    }
    // getStarTransactions
    const auto offset = params.contains("offset") ? params.at("offset").as_int64() : 0;
    const auto limit = params.contains("limit") ? params.at("limit").as_int64() : 100;
    boost::json::array page;
    for (auto i = offset;
         i < offset + limit && i < static_cast<std::int64_t>(state.star_transactions.size()); ++i) {
      page.push_back(state.star_transactions[static_cast<std::size_t>(i)]);
    }
    return ok(boost::json::object{{"transactions", std::move(page)}});
  }

  // Forgets the queued updates below `offset`; the rest, which stay queued.
  static boost::json::array confirm(State& state, std::int64_t offset) {
    boost::json::array kept;
    for (auto& update : state.queued_updates) {
      if (update.as_object().at("update_id").as_int64() >= offset) {
        kept.push_back(std::move(update));
      }
    }
    state.queued_updates = kept;
    return kept;
  }

  static host::awaitable<host::http::Response> answer(std::shared_ptr<State> state,
                                                      std::string method,
                                                      const host::http::Request& request) {
    boost::system::error_code ec;
    auto body = boost::json::parse(request.body(), ec);
    state->calls.push_back({method, std::string(request.header("Content-Type").value_or("")),
                            ec ? boost::json::value() : body, std::chrono::steady_clock::now()});
    if (method == "getUpdates" && state->hold_get_updates.count() > 0) {
      co_await sleep_for(state->hold_get_updates);
    }
    ++state->answered[method];
    Reply reply;
    if (auto& script = state->scripts[method]; !script.empty()) {
      reply = std::move(script.front());
      script.pop_front();
    } else if (method == "getUpdates" && !state->webhook_url.empty()) {
      reply = refusal(409, 409,
                      "Conflict: can't use getUpdates method while webhook is active; use "
                      "deleteWebhook to delete the webhook first");
    } else if (method == "getUpdates" && state->keep_until_confirmed) {
      reply = ok(confirm(*state, body.is_object() && body.as_object().contains("offset")
                                     ? body.as_object().at("offset").as_int64()
                                     : 0));
    } else if (method == "getUpdates") {
      reply = ok(std::exchange(state->queued_updates, {}));
    } else if (method == "sendMessage") {
      reply = ok(boost::json::object{{"message_id", state->next_message_id++}});
    } else if (method == "setWebhook") {
      state->webhook_url =
          body.is_object() ? boost::json::value_to<std::string>(body.as_object().at("url")) : "";
      reply = ok(nullptr);
    } else if (method == "deleteWebhook") {
      const bool was_set = !std::exchange(state->webhook_url, {}).empty();
      reply = {
          200,
          boost::json::serialize(boost::json::object{
              {"ok", true},
              {"result", true},
              {"description", was_set ? "Webhook was deleted" : "Webhook is already deleted"}})};
    } else if (method == "getWebhookInfo") {
      reply = ok(boost::json::object{{"url", state->webhook_url},
                                     {"has_custom_certificate", false},
                                     {"pending_update_count", state->queued_updates.size()}});
    } else if (body.is_object() &&
               (method == "sendInvoice" || method == "answerPreCheckoutQuery" ||
                method == "refundStarPayment" || method == "getStarTransactions")) {
      reply = answer_payment(*state, method, body.get_object());
    } else {
      reply = ok(nullptr);
    }
    host::http::Response response;
    response.status = reply.status;
    response.body = std::move(reply.body);
    response.content_type = "application/json";
    co_return response;
  }

  std::shared_ptr<State> state_;
  host::http::Server server_;
};

// A button press in the emulator's shape: no chat_instance, no message date.
inline boost::json::object press(std::int64_t update_id, std::int64_t chat, std::string data) {
  const boost::json::object user{{"id", chat}, {"first_name", "Ann"}, {"is_bot", false}};
  return {{"update_id", update_id},
          {"callback_query",
           {{"id", "q" + std::to_string(update_id)},
            {"from", user},
            {"message",
             {{"from", user}, {"chat", {{"id", chat}, {"type", "private"}}}, {"message_id", 1}}},
            {"data", data}}}};
}

// Waits, checking every few milliseconds, until `done` holds; false when `limit` passed first.
inline host::awaitable<bool> eventually(std::function<bool()> done,
                                        std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return false;
    }
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

// Runs `body` until the io_context has no work left, which also proves that every server,
// request and loop it started has ended; fails when that takes more than a few seconds.
inline void run(const std::function<host::awaitable<void>(host::executor)>& body) {
  testing_support::run(body, std::chrono::seconds(6));
}

// No captured line holds the token, nor had it to be redacted ("***"): the code never tried.
inline void expect_no_token(const host::Logger& log) {
  for (const auto& line : log.captured()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("***"), std::string::npos) << line;
  }
}

}  // namespace testing_support::telegram
