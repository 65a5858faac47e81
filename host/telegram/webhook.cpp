#include "host/telegram/webhook.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/bot_framework/dispatcher.hpp"
#include "host/bot_framework/types.hpp"
#include "host/logger/logger.hpp"
#include "host/text/digest.hpp"

namespace host::telegram {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxSecretLength = 256;
constexpr std::string_view kSecretHeader = "X-Telegram-Bot-Api-Secret-Token";

void check_secret(const std::string& secret) {
  if (secret.empty()) {
    throw std::invalid_argument(
        "the Telegram webhook needs a secret token (set TELEGRAM_WEBHOOK_SECRET): without one "
        "anyone could post updates to the bot");
  }
  const bool allowed = std::all_of(secret.begin(), secret.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_' || c == '-';
  });
  if (secret.size() > kMaxSecretLength || !allowed) {
    throw std::invalid_argument(
        "the Telegram webhook secret token must be 1-256 characters of A-Z, a-z, 0-9, '_' and "
        "'-' (TELEGRAM_WEBHOOK_SECRET)");
  }
}

// In constant time; the length of the secret is no secret worth hiding, since Telegram
// documents its bounds.
bool matches(std::optional<std::string_view> given, const std::string& secret) {
  return given && constant_time_equal(*given, secret);
}

struct Webhook {
  executor ex;
  bot::Dispatcher& dispatcher;
  std::string secret;
  Logger& log;
};

// Why the dispatcher refused the update, or no value when it queued it.
awaitable<std::optional<std::string>> feed(std::shared_ptr<const Webhook> hook,
                                           bot::Update update) {
  const auto id = update.update_id;
  if (hook->dispatcher.feed_update(std::move(update))) {
    co_return std::nullopt;
  }
  co_return hook->dispatcher.holding_back().value_or(
      "its chat has the most updates waiting (update " + std::to_string(id) + ")");
}

awaitable<http::Response> handle(std::shared_ptr<const Webhook> hook,
                                 const http::Request& request) {
  if (!matches(request.header(kSecretHeader), hook->secret)) {
    hook->log.warning("Telegram webhook: refused a request without the right secret token");
    co_return http::Response{.status = 401};
  }
  std::optional<bot::Update> update;
  try {
    update = bot::update_from_json(request.json());
  } catch (const std::invalid_argument& e) {
    hook->log.warning(std::string("Telegram webhook: refused a body that is not an update: ") +
                      e.what());
  }
  if (!update) {
    co_return http::Response{.status = 400};
  }
  // Queued on the dispatcher's executor; the server's connections may run elsewhere. (Made as a
  // named awaitable: g++ 12 mishandles a temporary closure inside a co_await expression.)
  auto queued = asio::co_spawn(hook->ex, feed(hook, std::move(*update)), asio::use_awaitable);
  if (const auto refused = co_await std::move(queued)) {
    // Anything but 2xx, and Telegram sends the update again later: it is not lost.
    hook->log.debug("Telegram webhook: an update refused for now, Telegram sends it again: " +
                    *refused);
    co_return http::Response{
        .status = 503, .body = "busy: sent again later\n", .content_type = "text/plain"};
  }
  co_return http::Response{.status = 200};
}

}  // namespace

http::Handler make_webhook_handler(executor dispatcher_executor, bot::Dispatcher& dispatcher,
                                   std::string secret_token, Logger& log) {
  check_secret(secret_token);
  auto hook = std::make_shared<const Webhook>(
      Webhook{std::move(dispatcher_executor), dispatcher, std::move(secret_token), log});
  return [hook](const http::Request& request) { return handle(hook, request); };
}

}  // namespace host::telegram
