// What every dialogue storage does, the same cases run against each: memory, an SQLite file, a
// PostgreSQL server and a Redis server, the servers real and started for each test.
#include "host/dialogue_storage/storage.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "host/dialogue_storage/memory_storage.hpp"
#include "host/dialogue_storage/pg_storage.hpp"
#include "host/dialogue_storage/redis_storage.hpp"
#include "host/dialogue_storage/sqlite_storage.hpp"
#include "host/logger/logger.hpp"
#include "tests/support/postgres_server.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host::dialogue {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing_support::PostgresServer;
using testing_support::RedisServer;
using namespace std::string_literals;

// Where a backend keeps its dialogues: a file or a server, made empty for one test.
class Place {
 public:
  virtual ~Place() = default;
  // A storage on it, as a host opens one.
  virtual awaitable<std::unique_ptr<DialogueStorage>> open(executor ex, Logger& log) = 0;
  // Whether a storage opened later finds what an earlier one wrote.
  virtual bool keeps() const { return true; }
  // Whether storages of several hosts may use it at once.
  virtual bool shared() const { return true; }
};

class MemoryPlace final : public Place {
 public:
  awaitable<std::unique_ptr<DialogueStorage>> open(executor, Logger&) override {
    co_return std::make_unique<MemoryStorage>();
  }
  bool keeps() const override { return false; }
  bool shared() const override { return false; }
};

class SqlitePlace final : public Place {
 public:
  awaitable<std::unique_ptr<DialogueStorage>> open(executor, Logger&) override {
    co_return std::make_unique<SqliteStorage>(file_.path());
  }
  bool shared() const override { return false; }

 private:
  testing_support::TempDatabase file_;
};

class PostgresPlace final : public Place {
 public:
  awaitable<std::unique_ptr<DialogueStorage>> open(executor ex, Logger& log) override {
    co_return co_await PgStorage::open(ex, server_.uri(), log);
  }

 private:
  PostgresServer server_;
};

class RedisPlace final : public Place {
 public:
  awaitable<std::unique_ptr<DialogueStorage>> open(executor ex, Logger& log) override {
    co_return co_await RedisStorage::open(ex, server_.url(), log);
  }

 private:
  RedisServer server_;
};

struct Backend {
  std::string name;
  std::function<std::unique_ptr<Place>()> make;
  // Empty when it can run here, else why not.
  std::function<std::string()> missing = [] { return std::string(); };
};

void PrintTo(const Backend& backend, std::ostream* out) {
  *out << backend.name;
}

const std::vector<Backend> kBackends = {
    {"memory", [] { return std::make_unique<MemoryPlace>(); }},
    {"sqlite", [] { return std::make_unique<SqlitePlace>(); }},
    {"postgresql", [] { return std::make_unique<PostgresPlace>(); },
     [] {
       return PostgresServer::available()
                  ? std::string()
                  : std::string("PostgreSQL 15 is not installed; scripts/setup.sh installs it");
     }},
    {"redis", [] { return std::make_unique<RedisPlace>(); }},
};

using testing_support::together;

class DialogueStorageTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (const auto why = GetParam().missing(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    place_ = GetParam().make();
  }

  // Runs `body` with a storage opened on the test's place, on an event loop of its own that must
  // have nothing left to do once the storage is gone.
  void with_storage(const std::function<awaitable<void>(DialogueStorage&)>& body) {
    testing_support::run(
        [&](executor ex) -> awaitable<void> {
          auto storage = co_await place_->open(ex, log_);
          co_await body(*storage);
        },
        std::chrono::seconds(60));
  }

  Logger log_{LogLevel::warning};
  std::unique_ptr<Place> place_;
};

INSTANTIATE_TEST_SUITE_P(Backends, DialogueStorageTest, testing::ValuesIn(kBackends),
                         [](const auto& info) { return info.param.name; });

TEST_P(DialogueStorageTest, AStateIsSetReplacedAndCleared) {
  with_storage([](DialogueStorage& storage) -> awaitable<void> {
    const StorageKey ann{42, 42};
    EXPECT_EQ(co_await storage.get_state(ann), std::nullopt) << "never written";
    EXPECT_TRUE((co_await storage.get_data(ann)).empty());
    co_await storage.set_state(ann, "ReplenishBalanceState:choosing_amount_yoomoney"s);
    EXPECT_EQ(co_await storage.get_state(ann), "ReplenishBalanceState:choosing_amount_yoomoney");
    co_await storage.set_state(ann, "ReplenishBalanceState:entering_custom_amount_yoomoney"s);
    EXPECT_EQ(co_await storage.get_state(ann),
              "ReplenishBalanceState:entering_custom_amount_yoomoney");
    co_await storage.set_state(ann, std::nullopt);
    EXPECT_EQ(co_await storage.get_state(ann), std::nullopt);
    co_await storage.set_state(ann, std::nullopt);
    EXPECT_EQ(co_await storage.get_state(ann), std::nullopt) << "cleared twice";
    co_await storage.set_state(ann, ""s);
    EXPECT_EQ(co_await storage.get_state(ann), "") << "an empty state is a state";

    const StorageKey bob{7, 7};
    co_await storage.set_state(bob, std::nullopt);
    EXPECT_EQ(co_await storage.get_state(bob), std::nullopt) << "cleared, never set";
    EXPECT_TRUE((co_await storage.get_data(bob)).empty());
  });
}

TEST_P(DialogueStorageTest, EachUserOfAChatAndEachChatOfAUserHasADialogueOfItsOwn) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<StorageKey> keys = {
      {42, 42}, {42, 43}, {-1001234567890, 42}, {-1001234567890, 43},
      {43, 42}, {0, 0},   {kMin, kMax},         {kMax, kMin},
  };
  with_storage([&](DialogueStorage& storage) -> awaitable<void> {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      co_await storage.set_state(keys[i], "S:" + std::to_string(i));
      json::object patch{{"i", i}};
      co_await storage.update_data(keys[i], std::move(patch));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE("chat " + std::to_string(keys[i].chat_id) + ", user " +
                   std::to_string(keys[i].user_id));
      EXPECT_EQ(co_await storage.get_state(keys[i]), "S:" + std::to_string(i));
      const json::object expected{{"i", i}};
      EXPECT_EQ(co_await storage.get_data(keys[i]), expected);
    }
    co_await storage.set_state(keys[0], std::nullopt);
    EXPECT_EQ(co_await storage.get_state(keys[1]), "S:1") << "clearing one cleared another";
  });
}

TEST_P(DialogueStorageTest, UpdatingDataMergesKeysAndLeavesTheStateAlone) {
  with_storage([](DialogueStorage& storage) -> awaitable<void> {
    const StorageKey ann{42, 42};
    const json::object first{{"amount", 100}, {"note", "x"}};
    const json::object second{{"amount", 300}};
    const json::object merged{{"amount", 300}, {"note", "x"}};
    EXPECT_EQ(co_await storage.update_data(ann, first), first);
    EXPECT_EQ(co_await storage.get_state(ann), std::nullopt) << "data made a state";
    co_await storage.set_state(ann, "A:waiting"s);
    EXPECT_EQ(co_await storage.update_data(ann, second), merged);
    const json::object nothing;
    EXPECT_EQ(co_await storage.update_data(ann, nothing), merged) << "an empty patch";
    EXPECT_EQ(co_await storage.get_state(ann), "A:waiting");
    co_await storage.set_state(ann, "A:next"s);
    co_await storage.set_state(ann, std::nullopt);
    EXPECT_EQ(co_await storage.get_data(ann), merged)
        << "setting and clearing the state kept the data";
  });
}

// States, data keys and values of every kind come back as they went in: UTF-8 texts, quotes and
// control characters, key names that look like the storage's own, numbers at their limits.
TEST_P(DialogueStorageTest, StatesAndDataComeBackAsTheyWentIn) {
  const std::vector<std::string> states = {
      "ReplenishBalanceState:entering_custom_amount_yookassa",
      "Пополнение:ввод суммы 💰",
      "it's \"quoted\" \\ ; DROP TABLE topup_dialogues; --",
      "line\nbreak\ttab",
      std::string(10'000, 's'),
  };
  const json::object data = {
      {"amount", 500},
      {"сумма", "пятьсот ₽ 🎉"},
      {"state", "a data key named like a field"},
      {"data:x", "a key with the prefix of one"},
      {"", "the empty key"},
      {"a:b c", json::array{1, "two", json::object{{"three", nullptr}}}},
      {"controls", "\x01\x1f\"\\/\n"},
      {"int64", json::array{std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max()}},
      {"uint64", std::numeric_limits<std::uint64_t>::max()},
      {"double", 2.5},
      {"flags", json::array{true, false, nullptr}},
      {"empty", json::object{}},
      {"long", std::string(100'000, 'x')},
  };
  with_storage([&](DialogueStorage& storage) -> awaitable<void> {
    for (std::size_t i = 0; i < states.size(); ++i) {
      const StorageKey key{1, static_cast<std::int64_t>(i)};
      co_await storage.set_state(key, states[i]);
      EXPECT_EQ(co_await storage.get_state(key), states[i]);
    }
    const StorageKey key{2, 2};
    EXPECT_EQ(co_await storage.update_data(key, data), data);
    EXPECT_EQ(co_await storage.get_data(key), data);
    co_await storage.set_state(key, "A:b"s);
    EXPECT_EQ(co_await storage.get_data(key), data) << "the state is apart from the data";
  });
}

// Updates of one dialogue at once, with its state set meanwhile, from one storage or (where it is
// shared) from two hosts' storages: every key stays, each caller sees its own key merged.
TEST_P(DialogueStorageTest, UpdatesOfOneDialogueAtOnceKeepEveryKey) {
  constexpr int kUpdates = 40;
  const StorageKey key{42, 42};
  testing_support::run(
      [&](executor ex) -> awaitable<void> {
        std::vector<std::unique_ptr<DialogueStorage>> hosts;
        hosts.push_back(co_await place_->open(ex, log_));
        if (place_->shared()) {
          hosts.push_back(co_await place_->open(ex, log_));
        }
        std::vector<awaitable<void>> updates;
        for (int i = 0; i < kUpdates; ++i) {
          auto update = [](DialogueStorage& storage, StorageKey key, int i) -> awaitable<void> {
            const std::string name = "k" + std::to_string(i);
            json::object patch{{name, i}};
            const auto merged = co_await storage.update_data(key, std::move(patch));
            EXPECT_EQ(merged.at(name), i);
          };
          updates.push_back(update(*hosts[i % hosts.size()], key, i));
        }
        updates.push_back(hosts.back()->set_state(key, "A:during"s));
        co_await together(std::move(updates));
        for (const auto& host : hosts) {
          const auto data = co_await host->get_data(key);
          EXPECT_EQ(data.size(), static_cast<std::size_t>(kUpdates));
          EXPECT_EQ(co_await host->get_state(key), "A:during");
        }
      },
      std::chrono::seconds(60));
}

// For SQLite a restart; for a server, also another host.
TEST_P(DialogueStorageTest, AStorageOpenedLaterFindsTheDialogues) {
  if (!place_->keeps()) {
    GTEST_SKIP() << GetParam().name << " keeps nothing once the storage is gone";
  }
  const StorageKey ann{42, 42};
  const StorageKey group{-100, 7};
  const json::object data{{"amount", 300}, {"note", "x"}};
  with_storage([&](DialogueStorage& storage) -> awaitable<void> {
    co_await storage.set_state(ann, "ReplenishBalanceState:entering_custom_amount_yoomoney"s);
    co_await storage.update_data(ann, data);
    co_await storage.set_state(group, "G:s"s);
    co_await storage.set_state(group, std::nullopt);
  });
  with_storage([&](DialogueStorage& storage) -> awaitable<void> {
    EXPECT_EQ(co_await storage.get_state(ann),
              "ReplenishBalanceState:entering_custom_amount_yoomoney");
    EXPECT_EQ(co_await storage.get_data(ann), data);
    EXPECT_EQ(co_await storage.get_state(group), std::nullopt);
  });
}

}  // namespace
}  // namespace host::dialogue
