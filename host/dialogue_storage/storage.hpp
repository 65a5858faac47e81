#pragma once
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "host/async.hpp"

namespace host::dialogue {

// One dialogue: a user in a chat.
struct StorageKey {
  std::int64_t chat_id = 0;
  std::int64_t user_id = 0;
  auto operator<=>(const StorageKey&) const = default;
};

// Where each dialogue's state and data live.
class DialogueStorage {
 public:
  virtual ~DialogueStorage() = default;
  virtual awaitable<void> set_state(StorageKey key, std::optional<std::string> state) = 0;
  virtual awaitable<std::optional<std::string>> get_state(StorageKey key) = 0;
  // Merges `patch` into the dialogue's data (its other keys stay) and returns the result.
  virtual awaitable<boost::json::object> update_data(StorageKey key, boost::json::object patch) = 0;
  virtual awaitable<boost::json::object> get_data(StorageKey key) = 0;
  // Removes the dialogues the storage keeps no longer (untouched for its forget_after); returns
  // how many. Run by the host from a timer of its own, never inside a user's request. Nothing to
  // do for a storage whose server forgets by itself (Redis) or that forgets nothing.
  virtual awaitable<std::int64_t> forget_stale() { co_return 0; }
};

}  // namespace host::dialogue
