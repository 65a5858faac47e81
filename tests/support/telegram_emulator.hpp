#pragma once
// A small Telegram Bot API emulator on loopback that records every call and answers from a
// per-method script, with the helpers the tests around it share.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// Answers like telegram-test-api: getUpdates hands out every queued update at once and forgets
// it, whatever the offset; answerCallbackQuery and setWebhook give a null result. Like Telegram,
// it keeps the webhook setWebhook sets until deleteWebhook, describes it to getWebhookInfo and
// answers getUpdates 409 while it is set.
class Emulator {
 public:
  struct State {
    std::vector<Call> calls;
    std::map<std::string, std::deque<Reply>> scripts;  // used first, one reply a call
    boost::json::array queued_updates;
    std::int64_t next_message_id = 1;
    std::chrono::milliseconds hold_get_updates{0};  // a long poll that finds nothing
    std::map<std::string, int> answered;
    std::string webhook_url;  // empty: none is set
  };

  Emulator(host::executor ex, host::Logger& log, std::string listen = "127.0.0.1:0")
      : state_(std::make_shared<State>()), server_(ex, options(std::move(listen)), log) {
    for (const auto* method : {"sendMessage", "answerCallbackQuery", "getUpdates", "setWebhook",
                               "deleteWebhook", "getWebhookInfo"}) {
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
  // As a webhook-mode bot would have left it.
  void set_webhook(std::string url) { state_->webhook_url = std::move(url); }
  const std::string& webhook() const { return state_->webhook_url; }
  int answered(const std::string& method) const { return state_->answered[method]; }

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
