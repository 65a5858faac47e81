#include "host/telegram/webhook.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include <boost/json.hpp>

#include "host/bot_framework/callback_answer.hpp"
#include "host/bot_framework/dispatcher.hpp"
#include "host/bot_framework/router.hpp"
#include "host/dialogue_storage/memory_storage.hpp"
#include "host/http/client.hpp"
#include "host/logger/logger.hpp"
#include "tests/support/gated_presses.hpp"
#include "tests/support/recording_transport.hpp"
#include "tests/support/telegram_emulator.hpp"

namespace host::telegram {
namespace {
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace testing_support::telegram;

const std::string kSecret = "Wh-secret_0123456789";
const std::string kRoute = "/webhooks/telegram";

http::ClientRequest post(std::string body, std::optional<std::string> secret) {
  http::ClientRequest request;
  request.method = "POST";
  request.target = kRoute;
  request.headers.emplace_back("Content-Type", "application/json");
  if (secret) {
    request.headers.emplace_back("X-Telegram-Bot-Api-Secret-Token", *secret);
  }
  request.body = std::move(body);
  return request;
}

// The webhook route of `dispatcher` on a real server on loopback, and a client of it.
struct WebhookSite {
  WebhookSite(executor ex, bot::Dispatcher& dispatcher, Logger& log) : server(ex, loopback(), log) {
    server.route("POST", kRoute, make_webhook_handler(ex, dispatcher, kSecret, log));
    server.start();
    client.emplace(ex, "http://127.0.0.1:" + std::to_string(server.local_endpoint().port()), 2s);
  }
  static http::ServerOptions loopback() {
    http::ServerOptions options;
    options.listen = "127.0.0.1:0";
    return options;
  }
  awaitable<void> stop() {
    server.stop();
    co_await server.drain(2s);
  }

  http::Server server;
  std::optional<http::Client> client;
};

TEST(WebhookTest, OnlyRequestsWithTheSecretAreDispatched) {
  struct Case {
    std::string name;
    std::optional<std::string> secret;
    std::string body;
    unsigned status;
  };
  const auto update = [](int id, const std::string& data) {
    return boost::json::serialize(press(id, 42, data));
  };
  std::string same_length_wrong = kSecret;
  same_length_wrong.back() = 'X';
  const std::vector<Case> cases = {
      {"right secret", kSecret, update(1, "one"), 200},
      {"no header", std::nullopt, update(2, "no-header"), 401},
      {"empty header", "", update(3, "empty"), 401},
      {"wrong, same length", same_length_wrong, update(4, "same-length"), 401},
      {"secret as a prefix", kSecret + "x", update(5, "longer"), 401},
      {"a prefix of the secret", kSecret.substr(0, 5), update(6, "shorter"), 401},
      {"not JSON", kSecret, "update_id=7", 400},
      {"not an update", kSecret, R"({"message":{"text":"no id"}})", 400},
      {"right secret again", kSecret, update(9, "two"), 200},
  };

  Logger log{LogLevel::debug};
  log.capture();
  testing_support::RecordingTransport transport;
  dialogue::MemoryStorage storage;
  std::vector<std::string> handled;
  run([&](executor ex) -> awaitable<void> {
    bot::Dispatcher dispatcher(ex, transport, storage, log);
    dispatcher.outer_middleware(bot::answer_callback_queries(transport, log));
    testing_support::GatedPresses presses(ex);
    presses.open();
    dispatcher.include_router(presses.router());
    WebhookSite site(ex, dispatcher, log);
    for (const auto& c : cases) {
      auto request = post(c.body, c.secret);
      const auto response = co_await site.client->request(std::move(request));
      EXPECT_EQ(response.status, c.status) << c.name;
    }
    co_await dispatcher.wait_idle(2s);
    co_await site.stop();
    handled = presses.handled();
  });
  EXPECT_THAT(handled, ElementsAre("one", "two"));
  EXPECT_THAT(transport.acknowledged, ElementsAre("q1", "q9"));
  for (const auto& line : log.captured()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

// Beyond the dispatcher's bounds (here one update waiting behind a chat's, three in all) an
// update is answered 503, which Telegram sends again; the same update is taken once there is room.
TEST(WebhookTest, AnUpdateBeyondTheQueuesBoundsIsAnswered503AndTakenWhenSentAgain) {
  Logger log;
  testing_support::RecordingTransport transport;
  dialogue::MemoryStorage storage;
  std::vector<std::string> handled;
  run([&](executor ex) -> awaitable<void> {
    bot::Dispatcher dispatcher(ex, transport, storage, log,
                               {.max_pending = 3, .max_waiting_per_chat = 1});
    testing_support::GatedPresses presses(ex);
    dispatcher.include_router(presses.router());
    WebhookSite site(ex, dispatcher, log);
    const auto deliver = [&](int id, std::int64_t chat) -> awaitable<unsigned> {
      auto request = post(boost::json::serialize(press(id, chat, std::to_string(id))), kSecret);
      co_return (co_await site.client->request(std::move(request))).status;
    };
    struct Case {
      int id;
      std::int64_t chat;
      unsigned status;
    };
    for (const auto& c : std::vector<Case>{{1, 42, 200},    // handled, held at the gate
                                           {2, 42, 200},    // waits behind it
                                           {3, 42, 503},    // its chat has one waiting
                                           {4, 7, 200},     // the third in all
                                           {5, 8, 503}}) {  // one more than the dispatcher takes
      EXPECT_EQ(co_await deliver(c.id, c.chat), c.status) << "update " << c.id;
    }
    EXPECT_TRUE(dispatcher.holding_back().has_value());
    presses.open();
    co_await dispatcher.wait_idle(2s);
    EXPECT_EQ(co_await deliver(3, 42), 200u);
    EXPECT_EQ(co_await deliver(5, 8), 200u);
    co_await dispatcher.wait_idle(2s);
    co_await site.stop();
    handled = presses.handled();
  });
  EXPECT_THAT(handled, UnorderedElementsAre("1", "2", "3", "4", "5"));
}

TEST(WebhookTest, ASecretTelegramWouldNotAcceptIsRefusedUpFront) {
  Logger log;
  boost::asio::io_context io;
  testing_support::RecordingTransport transport;
  dialogue::MemoryStorage storage;
  bot::Dispatcher dispatcher(io.get_executor(), transport, storage, log);
  for (const std::string& secret :
       {std::string(), std::string("has space"), std::string("slash/"), std::string(257, 'a')}) {
    EXPECT_THROW(make_webhook_handler(io.get_executor(), dispatcher, secret, log),
                 std::invalid_argument)
        << secret;
  }
  try {
    make_webhook_handler(io.get_executor(), dispatcher, "", log);
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("TELEGRAM_WEBHOOK_SECRET"));
  }
  EXPECT_NO_THROW(make_webhook_handler(io.get_executor(), dispatcher, std::string(256, 'a'), log));
}

}  // namespace
}  // namespace host::telegram
