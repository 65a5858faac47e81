#pragma once
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "host/async.hpp"
#include "host/bot_framework/state.hpp"
#include "host/dialogue_storage/storage.hpp"

namespace host::bot {

// One user's dialogue in one chat: its current state and its data.
class FSMContext {
 public:
  FSMContext(dialogue::DialogueStorage& storage, dialogue::StorageKey key)
      : storage_(storage), key_(key) {}

  awaitable<void> set_state(const State& state) { return storage_.set_state(key_, state.name()); }
  awaitable<void> clear_state() { return storage_.set_state(key_, std::nullopt); }
  awaitable<std::optional<std::string>> get_state() { return storage_.get_state(key_); }
  // Merges the given keys into the dialogue data; the other keys stay.
  awaitable<boost::json::object> update_data(boost::json::object patch) {
    return storage_.update_data(key_, std::move(patch));
  }
  awaitable<boost::json::object> get_data() { return storage_.get_data(key_); }

  const dialogue::StorageKey& key() const { return key_; }

 private:
  dialogue::DialogueStorage& storage_;
  dialogue::StorageKey key_;
};

}  // namespace host::bot
