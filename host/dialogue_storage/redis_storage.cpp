#include "host/dialogue_storage/redis_storage.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

namespace host::dialogue {
namespace {

namespace json = boost::json;

constexpr std::string_view kStateField = "state";
constexpr std::string_view kDataPrefix = "data:";

// Gives KEYS[1] its time to live, ARGV[1] in ms; with 0 it has none and is kept for good.
constexpr std::string_view kRenewLife =
    "if ARGV[1] == '0' then\n"
    "  redis.call('PERSIST', KEYS[1])\n"
    "else\n"
    "  redis.call('PEXPIRE', KEYS[1], ARGV[1])\n"
    "end\n";

// Each script is made on first use: its digest, made at load, would start OpenSSL in every
// process, whatever its store.
// KEYS[1] the dialogue, ARGV[1] its time to live in ms, ARGV[2] the state.
const redis::Script& set_state_script() {
  static const redis::Script script("redis.call('HSET', KEYS[1], 'state', ARGV[2])\n" +
                                    std::string(kRenewLife));
  return script;
}
// KEYS[1] the dialogue, ARGV[1] its time to live in ms. A dialogue left empty is gone.
const redis::Script& clear_state_script() {
  static const redis::Script script("redis.call('HDEL', KEYS[1], 'state')\n" +
                                    std::string(kRenewLife));
  return script;
}
// KEYS[1] the dialogue, ARGV[1] its time to live in ms, then field and value pairs; returns the
// whole hash as it is afterwards.
const redis::Script& merge_data_script() {
  static const redis::Script script(
      "for i = 2, #ARGV, 2 do\n"
      "  redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1])\n"
      "end\n" +
      std::string(kRenewLife) + "return redis.call('HGETALL', KEYS[1])\n");
  return script;
}

std::string key_of(StorageKey key) {
  return "topup:dialogue:" + std::to_string(key.chat_id) + ":" + std::to_string(key.user_id);
}

// The data fields of a hash's fields and values, in HGETALL's order.
json::object data_of(const redis::Reply& hash) {
  const auto& words = hash.array();
  json::object data;
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
    const std::string& field = words[i].string();
    if (!field.starts_with(kDataPrefix)) {
      continue;
    }
    boost::system::error_code ec;
    auto value = json::parse(words[i + 1].string(), ec);
    if (ec) {
      throw std::runtime_error("a dialogue's stored data is not JSON");
    }
    data[std::string_view(field).substr(kDataPrefix.size())] = std::move(value);
  }
  return data;
}

}  // namespace

RedisStorage::RedisStorage(Opening, executor ex, const std::string& url, Logger& log,
                           RedisStorageOptions options)
    : forget_after_(options.forget_after), client_(std::move(ex), url, log, options.client) {}

awaitable<std::unique_ptr<RedisStorage>> RedisStorage::open(executor ex, const std::string& url,
                                                            Logger& log,
                                                            RedisStorageOptions options) {
  std::unique_ptr<RedisStorage> storage;
  try {
    storage = std::make_unique<RedisStorage>(Opening{}, std::move(ex), url, log, options);
    co_await storage->client_.command("PING");
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("dialogue storage: ") + error.what());
  }
  co_return storage;
}

awaitable<void> RedisStorage::set_state(StorageKey key, std::optional<std::string> state) {
  if (state) {
    co_await client_.eval(set_state_script(), 1, key_of(key), forget_after_.count(), *state);
  } else {
    co_await client_.eval(clear_state_script(), 1, key_of(key), forget_after_.count());
  }
}

awaitable<std::optional<std::string>> RedisStorage::get_state(StorageKey key) {
  const auto state = co_await client_.command("HGET", key_of(key), kStateField);
  if (state.is_nil()) {
    co_return std::nullopt;
  }
  co_return state.string();
}

awaitable<json::object> RedisStorage::update_data(StorageKey key, json::object patch) {
  std::vector<std::string> words;
  words.reserve(2 + 2 * patch.size());
  words.push_back(key_of(key));
  words.push_back(std::to_string(forget_after_.count()));
  for (const auto& [name, value] : patch) {
    words.push_back(std::string(kDataPrefix) + std::string(name));
    words.push_back(json::serialize(value));
  }
  const auto hash = co_await client_.eval(merge_data_script(), 1, std::move(words));
  co_return data_of(hash);
}

awaitable<json::object> RedisStorage::get_data(StorageKey key) {
  const auto hash = co_await client_.command("HGETALL", key_of(key));
  co_return data_of(hash);
}

}  // namespace host::dialogue
