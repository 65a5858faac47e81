#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "host/dialogue_storage/storage.hpp"
#include "host/redis/client.hpp"

namespace host::dialogue {

struct RedisStorageOptions {
  // A dialogue untouched this long is removed by the server: every write sets the key's time to
  // live to it. 0: kept for good (the key has no time to live).
  std::chrono::milliseconds forget_after{0};
  redis::ClientOptions client;
};

// Dialogues in Redis, which several hosts may share: one hash a dialogue, under the key
// topup:dialogue:<chat>:<user>, with the field "state" and a field "data:<key>" for each key of
// the data, holding its JSON text. Field names and values are sent with their lengths, so any
// bytes round-trip. Each write is one script, which Redis runs alone: the fields and the time to
// live change together, and two updates of one dialogue at once lose no key. Runs on one event
// loop (the client's rule).
class RedisStorage final : public DialogueStorage {
  struct Opening {};

 public:
  // Makes the client and checks that the server answers. `url` is as redis::Client takes it;
  // the password is never logged. Throws std::runtime_error saying why.
  static awaitable<std::unique_ptr<RedisStorage>> open(executor ex, const std::string& url,
                                                       Logger& log,
                                                       RedisStorageOptions options = {});
  RedisStorage(Opening, executor ex, const std::string& url, Logger& log,
               RedisStorageOptions options);

  awaitable<void> set_state(StorageKey key, std::optional<std::string> state) override;
  awaitable<std::optional<std::string>> get_state(StorageKey key) override;
  awaitable<boost::json::object> update_data(StorageKey key, boost::json::object patch) override;
  awaitable<boost::json::object> get_data(StorageKey key) override;

 private:
  const std::chrono::milliseconds forget_after_;
  redis::Client client_;
};

}  // namespace host::dialogue
