// The runtime with a payment module of the tests' own: everything the host offers of a provider
// comes from the record the module publishes.
#include "host/app/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "host/bot_framework/dispatcher.hpp"
#include "host/http/client.hpp"
#include "host/http/server.hpp"
#include "host/postgres/client.hpp"
#include "host/redis/client.hpp"
#include "tests/support/postgres_server.hpp"
#include "tests/support/recording_transport.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/run.hpp"
#include "tests/support/telegram_emulator.hpp"
#include "tests/support/temp_files.hpp"

namespace host::app {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
namespace asio = boost::asio;
using testing_support::TempDir;

Settings settings_with(const TempDir& dir, const std::string& token) {
  const std::string toml =
      "[http]\nlisten = \"127.0.0.1:0\"\n"
      "[metrics]\nlisten = \"127.0.0.1:0\"\n"
      "[store]\naccounts = \"sqlite:" +
      (dir.path() / "accounts.db").string() +
      "\"\n"
      "[modules]\ndir = \"" TOPUP_TEST_MODULES_DIR
      "\"\nload = [\"handlers.payments.thirdpay\"]\n"
      "[config]\nTHIRDPAY_ENABLE = true\nTHIRDPAY_TOKEN = \"" +
      token + "\"\n";
  return Settings::parse(toml, [](std::string_view) { return std::nullopt; });
}

// A runtime whose messages go to a recording transport instead of Telegram.
struct Bot {
  Bot(const TempDir& dir, const std::string& token) {
    auto recording = std::make_unique<testing_support::RecordingTransport>();
    chat = recording.get();
    runtime = std::make_unique<Runtime>(
        settings_with(dir, token), [](std::string_view) { return std::nullopt; }, log,
        RuntimeOptions{.chat = std::move(recording)});
    log.capture();
    runtime->load();
  }

  void press(std::string data) {
    testing_support::run(runtime->io(),
                         runtime->dispatcher().process_update(
                             {.update_id = 1,
                              .callback_query = bot::CallbackQuery{
                                  .id = "q",
                                  .from_user = {.id = 42, .first_name = "Ann"},
                                  .message = bot::Message{.message_id = 1, .chat = {.id = 42}},
                                  .data = std::move(data)}}));
  }

  Logger log;
  testing_support::RecordingTransport* chat = nullptr;
  std::unique_ptr<Runtime> runtime;
};

// Each case runs in a process of its own (ctest runs every case alone): a module initialises
// once per process.

TEST(Runtime, AModulesProviderRecordGivesItsStartUpCheck) {
  TempDir dir;
  Bot refused(dir, "");
  EXPECT_THAT(
      refused.runtime->problems(),
      ElementsAre("settings: config.THIRDPAY_TOKEN is empty: the token of the test provider"));
}

TEST(Runtime, AModulesProviderRecordGivesItsMenuEntryAndRouteWithNoHostEdit) {
  TempDir dir;
  Bot bot(dir, "t0ken-of-the-test");
  EXPECT_TRUE(bot.runtime->problems().empty());
  ASSERT_EQ(bot.runtime->providers().size(), 1u);
  EXPECT_TRUE(bot.runtime->providers()[0].enabled);

  bot.press("pay");
  ASSERT_EQ(bot.chat->sent.size(), 1u);
  EXPECT_EQ(bot.chat->sent[0].text, "Выберите способ пополнения:");
  EXPECT_EQ(bot.chat->sent[0].reply_markup,
            (bot::InlineKeyboardMarkup{{{bot::InlineKeyboardButton{
                .text = "🧪 ThirdPay", .callback_data = "pay_thirdpay"}}}}));
  bot.press("pay_thirdpay");
  EXPECT_EQ(bot.chat->sent.back().text, "ThirdPay menu");

  bot.runtime->io().restart();  // the presses above ran the loop to a stop
  bot.runtime->start();
  const auto port = bot.runtime->server().local_endpoint().port();
  unsigned status = 0;
  asio::co_spawn(
      bot.runtime->io(),
      [&]() -> awaitable<void> {
        http::Client client(co_await asio::this_coro::executor,
                            "http://127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
        http::ClientRequest notification;
        notification.method = "POST";
        notification.target = "/webhooks/thirdpay";
        status = (co_await client.request(std::move(notification))).status;
        bot.runtime->stop();
      },
      asio::detached);
  bot.runtime->run();
  EXPECT_EQ(status, 204u) << "the record's webhook on /webhooks/thirdpay";
  for (const auto& line : bot.log.captured()) {
    EXPECT_THAT(line, testing::Not(HasSubstr("t0ken-of-the-test")))
        << "a setting the record marks secret is redacted";
  }
  EXPECT_THAT(bot.log.captured(),
              testing::Contains("info ThirdPay notification checked with token ***"));
}

Settings settings_with_dialogues(const TempDir& dir, const std::string& dialogue) {
  const std::string toml = "[store]\naccounts = \"sqlite:" + (dir.path() / "accounts.db").string() +
                           "\"\ndialogue = \"" + dialogue + "\"\n[modules]\nload = []\n";
  return Settings::parse(toml, [](std::string_view) { return std::nullopt; });
}

// Each server form of [store] dialogue opens that storage; one that cannot be opened stops the
// load, saying why, and the password in its URI reaches neither the error nor the log.
TEST(Runtime, KeepsTheDialoguesWhereTheSettingsSay) {
  if (!testing_support::PostgresServer::available()) {
    GTEST_SKIP() << "PostgreSQL 15 is not installed; scripts/setup.sh installs it";
  }
  testing_support::PostgresServer postgres;
  testing_support::RedisServer redis;
  testing_support::RedisServer locked({"--requirepass", "the-right-one"});
  const std::string wrong = "not-the-password-7f3a";
  const std::string pg_host = "127.0.0.1:" + std::to_string(postgres.port());
  const std::string redis_host = "127.0.0.1:" + std::to_string(locked.port());

  struct Case {
    std::string name;
    std::string dialogue;
    // How to read a state from the server itself; empty when the load must fail.
    std::function<awaitable<std::optional<std::string>>(executor, Logger&)> stored_state;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"postgresql", postgres.uri(),
       [&](executor ex, Logger& log) -> awaitable<std::optional<std::string>> {
         auto connection = co_await postgres::Connection::open(ex, postgres.uri(), log);
         const auto found = co_await connection.query(
             postgres::sql("SELECT state FROM topup_dialogues WHERE chat_id = 42"));
         co_return found.rows.at(0).at(0);
       }},
      {"redis", redis.url(),
       [&](executor ex, Logger& log) -> awaitable<std::optional<std::string>> {
         redis::Client client(ex, redis.url(), log);
         const auto found = co_await client.command("HGET", "topup:dialogue:42:42", "state");
         co_return found.string();
       }},
      {"postgresql, a wrong password",
       "postgresql://postgres:" + wrong + "@" + pg_host + "/postgres",
       {},
       "dialogue storage: cannot connect to PostgreSQL at " + pg_host + "/postgres"},
      {"redis, a wrong password",
       "redis://:" + wrong + "@" + redis_host,
       {},
       "dialogue storage: Redis at " + redis_host + ": cannot connect (the server refused AUTH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Logger log(LogLevel::debug);
    log.capture();
    Runtime runtime(
        settings_with_dialogues(dir, c.dialogue), [](std::string_view) { return std::nullopt; },
        log, RuntimeOptions{.chat = std::make_unique<testing_support::RecordingTransport>()});
    if (!c.stored_state) {
      EXPECT_THAT([&] { runtime.load(); },
                  testing::ThrowsMessage<std::runtime_error>(
                      testing::AllOf(HasSubstr(c.failure), testing::Not(HasSubstr(wrong)))));
    } else {
      runtime.load();
      testing_support::run(runtime.io(), runtime.dialogues().set_state({42, 42}, "A:b"));
      std::optional<std::string> stored;
      testing_support::run(
          [&](executor ex) -> awaitable<void> { stored = co_await c.stored_state(ex, log); });
      EXPECT_EQ(stored, "A:b");
    }
    for (const auto& line : log.captured()) {
      EXPECT_THAT(line, testing::Not(HasSubstr(wrong)));
    }
  }
}

// The bot on a PostgreSQL account store, its messages going to the Bot API (an emulator on a loop
// of its own) from the sender's thread, which calls the store that the bot's event loop runs: a
// credit's message is claimed, sent once, and marked sent.
TEST(Runtime, SendsACreditsMessageFromAPostgresqlStore) {
  if (!testing_support::PostgresServer::available()) {
    GTEST_SKIP() << "PostgreSQL 15 is not installed; scripts/setup.sh installs postgresql-15";
  }
  namespace telegram = testing_support::telegram;
  testing_support::PostgresServer database;
  Logger log;
  log.capture();
  asio::io_context telegram_io;
  telegram::Emulator emulator(telegram_io.get_executor(), log);
  emulator.hold_get_updates(std::chrono::milliseconds(200));
  emulator.start();
  std::thread telegram_thread([&] { telegram_io.run(); });

  const auto settings = Settings::parse(
      "[http]\nlisten = \"127.0.0.1:0\"\n[metrics]\nlisten = \"127.0.0.1:0\"\n"
      "[telegram]\napi_url = \"" +
          emulator.url() + "\"\n[store]\naccounts = \"" + database.uri() +
          "\"\ndialogue = \"memory\"\n" + "[modules]\nload = []\n",
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "TELEGRAM_BOT_TOKEN") {
          return telegram::kToken;
        }
        return std::nullopt;
      });
  Runtime runtime(
      settings, [](std::string_view) { return std::nullopt; }, log);
  runtime.load();
  runtime.start();
  store::OutboxStats stats;
  asio::co_spawn(
      runtime.io(),
      [&]() -> awaitable<void> {
        auto& store = runtime.store();
        store::PaymentRecord payment{.user_id = 42,
                                     .amount = 300,
                                     .provider = "yoomoney",
                                     .provider_payment_id = "op-1",
                                     .success_message = "+300"};
        EXPECT_TRUE(co_await store.credit_payment(std::move(payment)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
          stats = co_await store.outbox_stats();
          if (stats.sent == 1) {
            break;
          }
          co_await telegram::sleep_for(std::chrono::milliseconds(20));
        }
        runtime.stop();
      },
      asio::detached);
  runtime.run();

  asio::co_spawn(telegram_io, emulator.stop(), asio::use_future).get();
  telegram_io.stop();
  telegram_thread.join();
  EXPECT_EQ(stats.sent, 1);
  EXPECT_EQ(stats.pending, 0);
  const auto sent = emulator.calls_of("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.at("chat_id"), 42);
  EXPECT_EQ(sent[0].body.at("text"), "+300");
  for (const auto& line : log.captured()) {
    EXPECT_THAT(line, testing::Not(HasSubstr(database.password())));
  }
}

}  // namespace
}  // namespace host::app
