#include "host/telegram/bot_api.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "host/bot_framework/keyboard.hpp"
#include "host/http/client.hpp"
#include "host/logger/logger.hpp"

namespace host::telegram {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// The kind of a failed call that got an answer, by the answer's error code or HTTP status.
std::string_view kind_of(int code) {
  if (code == 429) {
    return failure_kind::flood;
  }
  return code >= 500 ? failure_kind::server : failure_kind::refused;
}

// A longer wait than this is not worth holding the caller for: the refusal is thrown instead.
constexpr std::chrono::seconds kMaxFloodWait{60};

// The methods that a repeat changes nothing more for, and that may be sent again when the
// connection closed with no answer; a message or an answer to a press could reach the user twice.
bool is_idempotent(std::string_view method) {
  return method == "getUpdates" || method == "getMe" || method == "setWebhook" ||
         method == "deleteWebhook";
}

// A payment's service messages come as messages; a pre-checkout query left out of the list would
// never come, and every payment would time out.
const json::array& allowed_updates() {
  static const json::array kinds{"message", "callback_query", "pre_checkout_query"};
  return kinds;
}

// The token is pasted into the URL path unescaped, so a '/' or a blank would change the request.
// The error texts describe the rule without quoting the token.
void check_token(const std::string& token) {
  if (token.empty()) {
    throw std::invalid_argument("the Telegram bot token is empty (set TELEGRAM_BOT_TOKEN)");
  }
  // The parameter is unsigned char because std::isalnum is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  const bool well_formed = std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == ':' || c == '_' || c == '-';
  });
  if (!well_formed) {
    throw std::invalid_argument(
        "the Telegram bot token may hold only letters, digits, ':', '_' and '-'");
  }
}

// What a Bot API response says, read from the HTTP answer.
struct Answer {
  bool ok = false;
  json::value result;
  int error_code = 0;
  std::string description;
  // Seconds exactly as received, possibly negative or very long; call_with() checks the range.
  std::optional<std::int64_t> retry_after;
};

Answer read_answer(const http::ClientResponse& response) {
  boost::system::error_code ec;
  auto parsed = json::parse(response.body, ec);
  const auto* object = ec ? nullptr : parsed.if_object();
  const auto* ok = object != nullptr ? object->if_contains("ok") : nullptr;
  if (ok == nullptr || !ok->is_bool()) {
    throw Error("HTTP " + std::to_string(response.status) + " with an answer that is not a Bot " +
                "API response");
  }
  Answer answer;
  answer.ok = ok->get_bool();
  if (const auto* description = object->if_contains("description");
      description != nullptr && description->is_string()) {
    answer.description = description->get_string();
  }
  if (answer.ok) {
    if (const auto* result = object->if_contains("result")) {
      answer.result = *result;
    }
    return answer;
  }
  const auto* code = object->if_contains("error_code");
  answer.error_code = code != nullptr && code->is_int64() ? static_cast<int>(code->get_int64())
                                                          : static_cast<int>(response.status);
  if (const auto* parameters = object->if_contains("parameters");
      parameters != nullptr && parameters->is_object()) {
    if (const auto* retry = parameters->get_object().if_contains("retry_after");
        retry != nullptr && retry->is_int64()) {
      answer.retry_after = retry->get_int64();
    }
  }
  return answer;
}

}  // namespace

// The base class is initialised first and copies the description into the message; only then is it
// moved into the member. An empty description leaves no trailing blank: "Telegram getMe: 401".
ApiError::ApiError(std::string_view method, int error_code, std::string description,
                   std::optional<std::chrono::seconds> retry_after)
    : Error("Telegram " + std::string(method) + ": " + std::to_string(error_code) +
            (description.empty() ? "" : " " + description)),
      error_code_(error_code),
      description_(std::move(description)),
      retry_after_(retry_after) {}

BotApi::BotApi(executor ex, std::string api_url, std::string token, Logger& log,
               std::chrono::milliseconds request_timeout, int flood_retries)
    : ex_(std::move(ex)),
      api_url_(std::move(api_url)),
      token_(std::move(token)),
      log_(log),
      request_timeout_(request_timeout),
      flood_retries_(flood_retries) {
  // A bad token is refused before it is registered or used, and the log knows the secret before a
  // client exists that could send it.
  check_token(token_);
  log_.add_secret(token_);
  client_ = std::make_unique<http::Client>(ex_, api_url_, request_timeout_);
}

// Defined here because the header only declares http::Client, and unique_ptr needs the complete
// type to delete it.
BotApi::~BotApi() = default;

awaitable<void> BotApi::send_message(std::int64_t chat_id, std::string text,
                                     std::optional<bot::InlineKeyboardMarkup> reply_markup) {
  json::object params{{"chat_id", chat_id}, {"text", std::move(text)}};
  // Without a keyboard the key is left out altogether, not sent as null.
  if (reply_markup) {
    params["reply_markup"] = bot::to_json(*reply_markup);
  }
  co_await call("sendMessage", std::move(params));
}

awaitable<void> BotApi::answer_callback_query(std::string callback_query_id) {
  json::object params{{"callback_query_id", std::move(callback_query_id)}};
  co_await call("answerCallbackQuery", std::move(params));
}

awaitable<void> BotApi::send_invoice(std::int64_t chat_id, bot::Invoice invoice) {
  auto params = bot::to_json(invoice);
  params["chat_id"] = chat_id;
  co_await call("sendInvoice", std::move(params));
}

awaitable<void> BotApi::answer_pre_checkout_query(std::string pre_checkout_query_id, bool ok,
                                                  std::optional<std::string> error_message) {
  json::object params{{"pre_checkout_query_id", std::move(pre_checkout_query_id)}, {"ok", ok}};
  if (error_message) {
    params["error_message"] = std::move(*error_message);
  }
  co_await call("answerPreCheckoutQuery", std::move(params));
}

awaitable<void> BotApi::refund_star_payment(std::int64_t user_id,
                                            std::string telegram_payment_charge_id) {
  json::object params{{"user_id", user_id},
                      {"telegram_payment_charge_id", std::move(telegram_payment_charge_id)}};
  co_await call("refundStarPayment", std::move(params));
}

awaitable<std::vector<bot::StarTransaction>> BotApi::get_star_transactions(std::int64_t offset,
                                                                           std::int64_t limit) {
  json::object params{{"offset", offset}, {"limit", limit}};
  const auto result = co_await call("getStarTransactions", std::move(params));
  try {
    co_return bot::star_transactions_from_json(result);
  } catch (const std::exception& e) {
    throw Error(std::string("Telegram getStarTransactions: ") + e.what());
  }
}

awaitable<std::vector<bot::Update>> BotApi::get_updates(std::int64_t offset,
                                                        std::chrono::seconds poll_timeout) {
  json::object params{{"offset", offset},
                      {"timeout", poll_timeout.count()},
                      {"allowed_updates", allowed_updates()}};
  const auto result =
      (co_await call_with(poll_client(poll_timeout), "getUpdates", std::move(params))).result;
  const auto* list = result.if_array();
  if (list == nullptr) {
    throw Error("Telegram getUpdates: the result is not a list of updates");
  }
  std::vector<bot::Update> updates;
  updates.reserve(list->size());
  for (const auto& item : *list) {
    try {
      updates.push_back(bot::update_from_json(item));
    } catch (const std::invalid_argument& e) {
      // Kept with its id alone, which the dispatcher ignores: a poller that skipped it would
      // never confirm it and get it again on every call.
      const auto* object = item.if_object();
      const auto* id = object != nullptr ? object->if_contains("update_id") : nullptr;
      if (id == nullptr || !id->is_int64()) {
        log_.warning(std::string("Telegram getUpdates: an update without an id was skipped: ") +
                     e.what());
        continue;
      }
      log_.warning("Telegram getUpdates: update " + std::to_string(id->get_int64()) +
                   " was skipped: " + e.what());
      updates.push_back({.update_id = id->get_int64()});
    }
  }
  co_return updates;
}

awaitable<BotIdentity> BotApi::get_me() {
  const auto result = co_await call("getMe", {});
  const auto* user = result.if_object();
  const auto* id = user != nullptr ? user->if_contains("id") : nullptr;
  if (id == nullptr || !id->is_int64()) {
    throw Error("Telegram getMe: the answer is not a user");
  }
  // The id is required, but a missing username just stays empty.
  BotIdentity identity{.id = id->get_int64()};
  if (const auto* username = user->if_contains("username");
      username != nullptr && username->is_string()) {
    identity.username = username->get_string();
  }
  co_return identity;
}

awaitable<void> BotApi::set_webhook(std::string url, std::string secret_token) {
  if (secret_token.empty()) {
    throw std::invalid_argument(
        "a Telegram webhook needs a secret token: without one anyone could post updates");
  }
  json::object params{{"url", std::move(url)},
                      {"secret_token", std::move(secret_token)},
                      {"allowed_updates", allowed_updates()}};
  co_await call("setWebhook", std::move(params));
}

awaitable<std::string> BotApi::delete_webhook() {
  auto answered = co_await call_with(*client_, "deleteWebhook", {});
  co_return std::move(answered.description);
}

awaitable<WebhookInfo> BotApi::get_webhook_info() {
  const auto result = co_await call("getWebhookInfo", {});
  const auto* info = result.if_object();
  const auto* url = info != nullptr ? info->if_contains("url") : nullptr;
  if (url == nullptr || !url->is_string()) {
    throw Error("Telegram getWebhookInfo: the answer is not a webhook's description");
  }
  const auto number = [info](std::string_view name) -> std::int64_t {
    const auto* value = info->if_contains(name);
    return value != nullptr && value->is_int64() ? value->get_int64() : 0;
  };
  const auto* message = info->if_contains("last_error_message");
  co_return WebhookInfo{.url = std::string(url->get_string()),
                        .pending_update_count = number("pending_update_count"),
                        .last_error_message = message != nullptr && message->is_string()
                                                  ? std::string(message->get_string())
                                                  : std::string(),
                        .last_error_date = number("last_error_date")};
}

void BotApi::failed(std::string_view method, std::string_view kind) const {
  if (observe_failure_) {
    observe_failure_(method, kind);
  }
}

awaitable<json::value> BotApi::call(std::string_view method, json::object params) {
  co_return (co_await call_with(*client_, method, std::move(params))).result;
}

// The client is rebuilt only when the poll timeout changes. The returned reference is good until
// then, so polls with different timeouts must not overlap.
http::Client& BotApi::poll_client(std::chrono::seconds poll_timeout) {
  if (!poll_client_ || poll_client_timeout_ != poll_timeout) {
    poll_client_ = std::make_unique<http::Client>(ex_, api_url_, poll_timeout + request_timeout_);
    poll_client_timeout_ = poll_timeout;
  }
  return *poll_client_;
}

awaitable<BotApi::Answered> BotApi::call_with(http::Client& client, std::string_view method,
                                              json::object params) {
  const std::string name(method);
  const std::string body = json::serialize(params);
  // Texts from elsewhere are scrubbed of the token too, whatever they quote.
  const auto scrub = [this](std::string text) {
    for (auto at = text.find(token_); at != std::string::npos; at = text.find(token_, at)) {
      text.replace(at, token_.size(), "***");
    }
    return text;
  };
  for (int retries = 0;; ++retries) {
    http::ClientRequest request;
    request.method = "POST";
    request.target = "/bot" + token_ + "/" + name;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    request.idempotent = is_idempotent(name);
    http::ClientResponse response;
    std::optional<std::string> failure;
    try {
      response = co_await client.request(std::move(request));
    } catch (const http::ClientError& e) {
      failure = e.what();
    }
    if (failure) {
      failed(name, failure_kind::unreachable);
      throw Error("Telegram " + name + ": " + scrub(*failure));
    }
    Answer answer;
    try {
      answer = read_answer(response);
    } catch (const Error& e) {
      failed(name, kind_of(static_cast<int>(response.status)));
      throw Error("Telegram " + name + ": " + e.what());
    }
    if (answer.ok) {
      co_return Answered{.result = std::move(answer.result),
                         .description = scrub(std::move(answer.description))};
    }
    failed(name, kind_of(answer.error_code));
    const bool flood = answer.error_code == 429 || response.status == 429;
    if (flood && answer.retry_after && *answer.retry_after >= 0 &&
        std::chrono::seconds(*answer.retry_after) <= kMaxFloodWait && retries < flood_retries_) {
      const std::chrono::seconds wait(*answer.retry_after);
      log_.warning("Telegram " + name + ": flood control, retrying in " +
                   std::to_string(wait.count()) + " s");
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      co_await timer.async_wait(asio::use_awaitable);
      continue;
    }
    std::optional<std::chrono::seconds> retry_after;
    if (flood && answer.retry_after && *answer.retry_after >= 0) {
      retry_after = std::chrono::seconds(*answer.retry_after);
    }
    throw ApiError(name, answer.error_code, scrub(std::move(answer.description)), retry_after);
  }
}

}  // namespace host::telegram
