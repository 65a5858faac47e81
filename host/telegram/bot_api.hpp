#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "host/async.hpp"
#include "host/bot_framework/transport.hpp"
#include "host/bot_framework/types.hpp"

namespace host {
class Logger;
}

namespace host::http {
class Client;
}

namespace host::telegram {

// A Bot API call failed before Telegram gave an answer (connection, time-out) or the answer was
// not a Bot API response. The text names the method, never the token.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Telegram answered {"ok":false,...}: "Telegram <method>: <error_code> <description>".
class ApiError : public Error {
 public:
  ApiError(std::string_view method, int error_code, std::string description,
           std::optional<std::chrono::seconds> retry_after = std::nullopt);

  int error_code() const noexcept { return error_code_; }
  const std::string& description() const noexcept { return description_; }
  // Flood control (429): how long Telegram asks to wait before the next call.
  std::optional<std::chrono::seconds> retry_after() const noexcept { return retry_after_; }

 private:
  int error_code_;
  std::string description_;
  std::optional<std::chrono::seconds> retry_after_;
};

// What came of a call that failed: Telegram answered 429 (flood control), a server error, or
// another error, or no Bot API answer came at all.
namespace failure_kind {
inline constexpr std::string_view flood = "429";
inline constexpr std::string_view server = "5xx";
inline constexpr std::string_view refused = "refused";
inline constexpr std::string_view unreachable = "unreachable";
}  // namespace failure_kind

// Told of every attempt at a call that failed (a 429 waited out and retried is one each time): the
// method and a failure_kind. Called on the client's executor.
using FailureObserver = std::function<void(std::string_view method, std::string_view kind)>;

// Who the bot is, as getMe tells it.
struct BotIdentity {
  std::int64_t id = 0;
  std::string username;
};

// What Telegram holds of the bot's webhook (getWebhookInfo): no URL when none is set.
struct WebhookInfo {
  std::string url;
  std::int64_t pending_update_count = 0;  // updates waiting to be delivered
  std::string last_error_message;         // why the last delivery failed, if one did
  std::int64_t last_error_date = 0;       // Unix time of that failure; 0 for none
};

// The Telegram Bot API over HTTPS (plain http for a loopback emulator): every call is a POST of a
// JSON body to {api_url}/bot{token}/{method}. Flood control answers (429 with retry_after) are
// waited out and retried up to `flood_retries` times, then thrown as ApiError. The token is
// registered with the log as a secret and is never part of an error text.
class BotApi final : public bot::BotTransport {
 public:
  static constexpr int kFloodRetries = 3;

  // Throws std::invalid_argument for a bad URL or an empty or malformed token.
  BotApi(executor ex, std::string api_url, std::string token, Logger& log,
         std::chrono::milliseconds request_timeout, int flood_retries = kFloodRetries);
  ~BotApi() override;
  BotApi(const BotApi&) = delete;
  BotApi& operator=(const BotApi&) = delete;

  executor get_executor() const { return ex_; }
  // Before the first call.
  void observe_failures(FailureObserver observer) { observe_failure_ = std::move(observer); }

  awaitable<void> send_message(std::int64_t chat_id, std::string text,
                               std::optional<bot::InlineKeyboardMarkup> reply_markup) override;
  awaitable<void> answer_callback_query(std::string callback_query_id) override;
  awaitable<void> send_invoice(std::int64_t chat_id, bot::Invoice invoice) override;
  awaitable<void> answer_pre_checkout_query(std::string pre_checkout_query_id, bool ok,
                                            std::optional<std::string> error_message) override;
  awaitable<void> refund_star_payment(std::int64_t user_id,
                                      std::string telegram_payment_charge_id) override;
  awaitable<std::vector<bot::StarTransaction>> get_star_transactions(std::int64_t offset,
                                                                     std::int64_t limit) override;

  // Long polling for messages, button presses and pre-checkout queries. The HTTP request waits up
  // to the poll timeout plus the request time-out. An update this bot cannot read comes back with
  // only its update_id, so that the caller still confirms it.
  awaitable<std::vector<bot::Update>> get_updates(std::int64_t offset,
                                                  std::chrono::seconds poll_timeout);
  // Throws ApiError when Telegram refuses the token (401, or 404 for a token it cannot read).
  awaitable<BotIdentity> get_me();
  awaitable<void> set_webhook(std::string url, std::string secret_token);
  // Keeps the updates that wait: a poller gets them next. Returns Telegram's description of what
  // it did ("Webhook was deleted", "Webhook is already deleted"), empty when it gave none.
  awaitable<std::string> delete_webhook();
  awaitable<WebhookInfo> get_webhook_info();

  // One call with its parameters; returns the answer's result (null when it has none).
  awaitable<boost::json::value> call(std::string_view method, boost::json::object params);

 private:
  struct Answered {
    boost::json::value result;
    std::string description;
  };
  awaitable<Answered> call_with(http::Client& client, std::string_view method,
                                boost::json::object params);
  http::Client& poll_client(std::chrono::seconds poll_timeout);
  void failed(std::string_view method, std::string_view kind) const;

  executor ex_;
  std::string api_url_;
  std::string token_;
  Logger& log_;
  std::chrono::milliseconds request_timeout_;
  int flood_retries_;
  std::unique_ptr<http::Client> client_;
  // getUpdates needs a longer time-out than other calls; made for the poll timeout in use.
  std::unique_ptr<http::Client> poll_client_;
  std::chrono::seconds poll_client_timeout_{0};
  FailureObserver observe_failure_;
};

}  // namespace host::telegram
