/*
 * Keeps dialogues in a hash map: the writers go through operator[], which creates the record of a
 * new key, while the readers use find, so asking about an unknown dialogue adds nothing.
 */
#include "host/dialogue_storage/memory_storage.hpp"

namespace host::dialogue {

awaitable<void> MemoryStorage::set_state(StorageKey key, std::optional<std::string> state) {
  records_[key].state = std::move(state);
  co_return;
}

awaitable<std::optional<std::string>> MemoryStorage::get_state(StorageKey key) {
  const auto it = records_.find(key);
  co_return it == records_.end() ? std::nullopt : it->second.state;
}

awaitable<boost::json::object> MemoryStorage::update_data(StorageKey key,
                                                          boost::json::object patch) {
  auto& data = records_[key].data;
  // Merges top-level names only: {"a": 2} over {"a": 1, "b": 3} gives {"a": 2, "b": 3}.
  for (auto& [name, value] : patch) {
    data[name] = std::move(value);
  }
  co_return data;
}

awaitable<boost::json::object> MemoryStorage::get_data(StorageKey key) {
  const auto it = records_.find(key);
  co_return it == records_.end() ? boost::json::object{} : it->second.data;
}

}  // namespace host::dialogue
