// Dialogues on Redis: each a hash under its own key, whose time to live every write sets; what
// every storage does is in storage_test.cpp.
#include "host/dialogue_storage/redis_storage.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "host/logger/logger.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/run.hpp"

namespace host::dialogue {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using namespace std::string_literals;
using redis::Reply;

class RedisDialogues : public testing::Test {
 protected:
  void run(const std::function<awaitable<void>(executor)>& body) {
    testing_support::run(body, std::chrono::seconds(30));
  }

  testing_support::RedisServer server_;
  Logger log_{LogLevel::warning};
};

// A write that left the time to live alone would keep a dialogue for good.
TEST_F(RedisDialogues, EveryWriteSetsTheTimeToLiveOfTheDialoguesKey) {
  using Write = std::function<awaitable<void>(DialogueStorage&, StorageKey)>;
  const std::vector<std::pair<std::string, Write>> writes = {
      {"set the state",
       [](DialogueStorage& s, StorageKey k) -> awaitable<void> {
         co_await s.set_state(k, "A:b"s);
       }},
      {"update the data",
       [](DialogueStorage& s, StorageKey k) -> awaitable<void> {
         const json::object patch{{"amount", 100}};
         co_await s.update_data(k, patch);
       }},
      {"update nothing",
       [](DialogueStorage& s, StorageKey k) -> awaitable<void> {
         co_await s.update_data(k, json::object());
       }},
      {"clear the state",
       [](DialogueStorage& s, StorageKey k) -> awaitable<void> {
         co_await s.set_state(k, std::nullopt);
       }},
  };
  constexpr auto kLife = std::chrono::hours(1);
  run([&](executor ex) -> awaitable<void> {
    const RedisStorageOptions options{.forget_after = kLife};
    auto storage = co_await RedisStorage::open(ex, server_.url(), log_, options);
    redis::Client redis(ex, server_.url(), log_);
    const StorageKey key{-100, 7};
    const std::string name = "topup:dialogue:-100:7";
    // Data as well as a state, so that no write below leaves the dialogue empty.
    co_await storage->set_state(key, "A:a"s);
    const json::object note{{"note", "x"}};
    co_await storage->update_data(key, note);
    for (const auto& [what, write] : writes) {
      SCOPED_TRACE(what);
      co_await redis.command("PEXPIRE", name, 1000);  // as if most of its life had passed
      co_await write(*storage, key);
      const auto left = (co_await redis.command("PTTL", name)).integer();
      EXPECT_GT(left, 1000);
      EXPECT_LE(left, std::chrono::milliseconds(kLife).count());
    }
    // Kept for good (the default): every write takes away a time to live set before.
    auto kept = co_await RedisStorage::open(ex, server_.url(), log_);
    for (const auto& [what, write] : writes) {
      SCOPED_TRACE(what);
      co_await redis.command("PEXPIRE", name, 1000);
      co_await write(*kept, key);
      EXPECT_EQ((co_await redis.command("PTTL", name)).integer(), -1);
    }
    const auto only_its_key = Reply::make_array({Reply::make_string(name)});
    EXPECT_EQ(co_await redis.command("KEYS", "*"), only_its_key)
        << "one key a dialogue, in the namespace of the bot's dialogues";
  });
}

TEST_F(RedisDialogues, ADialogueUntouchedForItsTimeToLiveIsGone) {
  run([&](executor ex) -> awaitable<void> {
    const RedisStorageOptions options{.forget_after = 200ms};
    auto storage = co_await RedisStorage::open(ex, server_.url(), log_, options);
    const StorageKey key{42, 42};
    co_await storage->set_state(key, "A:b"s);
    const json::object patch{{"amount", 100}};
    co_await storage->update_data(key, patch);
    redis::Client redis(ex, server_.url(), log_);
    asio::steady_timer pause(ex);
    for (int i = 0; i < 250 && (co_await redis.command("EXISTS", "topup:dialogue:42:42")).integer();
         ++i) {
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(co_await storage->get_state(key), std::nullopt);
    EXPECT_TRUE((co_await storage->get_data(key)).empty());
  });
}

// Redis keeps bytes as they are, so a state need not even be text.
TEST_F(RedisDialogues, AStateOfAnyBytesComesBackAsItWentIn) {
  const std::vector<std::string> states = {
      std::string("nul\0inside", 10),
      "\xff\xfe not UTF-8",
      "*3\r\n$3\r\nSET\r\n",
  };
  run([&](executor ex) -> awaitable<void> {
    auto storage = co_await RedisStorage::open(ex, server_.url(), log_);
    for (std::size_t i = 0; i < states.size(); ++i) {
      const StorageKey key{1, static_cast<std::int64_t>(i)};
      co_await storage->set_state(key, states[i]);
      EXPECT_EQ(co_await storage->get_state(key), states[i]);
    }
  });
}

}  // namespace
}  // namespace host::dialogue
