#include "host/sandbox/chat_api.hpp"

#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/json/value.hpp>

#include "host/account_store/account_store.hpp"
#include "host/account_store/money.hpp"
#include "host/bot_framework/dispatcher.hpp"
#include "host/http/server.hpp"
#include "host/sandbox/web.hpp"
#include "host/sandbox/www.hpp"

namespace host::sandbox {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::size_t kMaxTextBytes = 4096;  // Telegram's limit for a message's text

const json::object& body_of(const json::value& body) {
  if (!body.is_object()) {
    throw std::invalid_argument("the body must be a JSON object");
  }
  return body.get_object();
}

std::string text_field(const json::object& body, std::string_view name) {
  const auto* value = body.if_contains(name);
  if (value == nullptr || !value->is_string()) {
    throw std::invalid_argument(std::string(name) + " must be a text");
  }
  return std::string(value->get_string());
}

// The button of a bot message that carries this callback data; no value when there is none.
std::optional<std::string> caption_of(const ChatEvent& message, std::string_view data) {
  const auto* markup = message.data.if_contains("reply_markup");
  if (message.data.at("from").as_string() != "bot" || markup == nullptr) {
    return std::nullopt;
  }
  for (const auto& row : markup->at("inline_keyboard").as_array()) {
    for (const auto& button : row.as_array()) {
      const auto* callback = button.as_object().if_contains("callback_data");
      if (callback != nullptr && callback->as_string() == data) {
        return std::string(button.at("text").as_string());
      }
    }
  }
  return std::nullopt;
}

awaitable<void> feed(std::shared_ptr<ChatSite> site, bot::Update update) {
  if (!site->dispatcher.feed_update(std::move(update))) {
    throw std::runtime_error("the bot takes no update now (" +
                             site->dispatcher.holding_back().value_or("this chat has too many") +
                             "): try again in a moment");
  }
  co_return;
}

awaitable<http::Response> send_message(std::shared_ptr<ChatSite> site,
                                       const http::Request& request) {
  bot::Update update;
  try {
    const auto parsed = request.json();
    const auto& body = body_of(parsed);
    const auto chat = chat_of(body);
    auto text = text_field(body, "text");
    if (text.empty() || text.size() > kMaxTextBytes) {
      throw std::invalid_argument("text must be 1-4096 bytes");
    }
    const auto id = site->chats->add(chat, {{"from", "user"}, {"text", text}});
    update.message = bot::Message{.message_id = static_cast<std::int64_t>(id),
                                  .chat = {.id = chat},
                                  .from_user = sandbox_user(chat),
                                  .text = std::move(text)};
  } catch (const std::invalid_argument& e) {
    co_return bad_request(e.what());
  }
  co_await deliver(site, std::move(update));
  co_return json_answer({{"ok", true}});
}

awaitable<http::Response> press_button(std::shared_ptr<ChatSite> site,
                                       const http::Request& request) {
  bot::Update update;
  try {
    const auto parsed = request.json();
    const auto& body = body_of(parsed);
    const auto chat = chat_of(body);
    const auto* message_id = body.if_contains("message_id");
    if (message_id == nullptr || !message_id->is_int64()) {
      throw std::invalid_argument("message_id must be the id of a bot message");
    }
    auto data = text_field(body, "data");
    const auto message =
        site->chats->find(chat, static_cast<std::uint64_t>(message_id->get_int64()));
    const auto caption = message ? caption_of(*message, data) : std::nullopt;
    if (!caption) {
      throw std::invalid_argument("that message has no button with this callback data");
    }
    site->chats->add(chat, {{"from", "user"}, {"press", *caption}});
    update.callback_query = bot::CallbackQuery{
        .from_user = sandbox_user(chat),
        .message = bot::Message{.message_id = message_id->get_int64(),
                                .chat = {.id = chat},
                                .from_user = bot::User{.id = 1, .first_name = "Top-up bot"},
                                .text = std::string(message->data.at("text").as_string())},
        .data = std::move(data)};
  } catch (const std::invalid_argument& e) {
    co_return bad_request(e.what());
  }
  co_await deliver(site, std::move(update));
  co_return json_answer({{"ok", true}});
}

awaitable<http::Response> balance(std::shared_ptr<ChatSite> site, const http::Request& request) {
  std::int64_t chat = 0;
  try {
    chat = chat_of(query_of(request));
  } catch (const std::invalid_argument& e) {
    co_return bad_request(e.what());
  }
  const auto account = co_await site->store.get_account(chat);
  const double amount = account ? account->balance : 0.0;
  co_return json_answer({{"chat", chat}, {"balance", amount}, {"text", store::money_text(amount)}});
}

}  // namespace

bot::User sandbox_user(std::int64_t chat) {
  return {.id = chat, .first_name = "Sandbox", .last_name = "User", .username = "sandbox_user"};
}

awaitable<void> deliver(std::shared_ptr<ChatSite> site, bot::Update update) {
  update.update_id = ++site->last_update_id;
  if (update.callback_query) {
    update.callback_query->id = "sandbox-" + std::to_string(update.update_id);
  }
  auto queued =
      asio::co_spawn(site->dispatcher_executor, feed(site, std::move(update)), asio::use_awaitable);
  co_await std::move(queued);
}

void mount_chat(http::Server& server, std::shared_ptr<ChatSite> site) {
  server.route("GET", "/sandbox", [](const http::Request&) -> awaitable<http::Response> {
    co_return http::Response{.status = 308, .headers = {{"Location", "/sandbox/"}}};
  });
  server.route("GET", "/sandbox/", [](const http::Request&) -> awaitable<http::Response> {
    co_return page(std::string(www::index_html));
  });
  server.route("GET", "/sandbox/chat.js", [](const http::Request&) -> awaitable<http::Response> {
    co_return asset(www::chat_js, "text/javascript; charset=utf-8");
  });
  server.route("GET", "/sandbox/sandbox.css",
               [](const http::Request&) -> awaitable<http::Response> {
                 co_return asset(www::sandbox_css, "text/css; charset=utf-8");
               });
  server.route("POST", "/sandbox/api/message",
               [site](const http::Request& request) { return send_message(site, request); });
  server.route("POST", "/sandbox/api/press",
               [site](const http::Request& request) { return press_button(site, request); });
  server.route("GET", "/sandbox/api/balance",
               [site](const http::Request& request) { return balance(site, request); });
}

}  // namespace host::sandbox
