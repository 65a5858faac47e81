/*
 * Declares a dialogue storage that holds one record, a state and a JSON object, for each chat and
 * user pair.
 */
#pragma once
#include <unordered_map>

#include "host/dialogue_storage/storage.hpp"

namespace host::dialogue {

// Dialogues kept in the process's memory; they are gone when it stops.
class MemoryStorage final : public DialogueStorage {
 public:
  awaitable<void> set_state(StorageKey key, std::optional<std::string> state) override;
  awaitable<std::optional<std::string>> get_state(StorageKey key) override;
  awaitable<boost::json::object> update_data(StorageKey key, boost::json::object patch) override;
  awaitable<boost::json::object> get_data(StorageKey key) override;

  // Also counts records whose state was cleared, since clearing erases nothing.
  std::size_t size() const { return records_.size(); }

 private:
  struct Record {
    std::optional<std::string> state;
    boost::json::object data;
  };
  // Where std::hash returns the integer itself, chat 1 with user 2 gives 33 and chat 2 with user 1
  // gives 63.
  struct KeyHash {
    std::size_t operator()(const StorageKey& k) const noexcept {
      return std::hash<std::int64_t>{}(k.chat_id) * 31 + std::hash<std::int64_t>{}(k.user_id);
    }
  };
  std::unordered_map<StorageKey, Record, KeyHash> records_;
};

}  // namespace host::dialogue
