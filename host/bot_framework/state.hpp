#pragma once
#include <string>
#include <vector>

namespace host::bot {

// A dialogue state, named "Group:state" so that equally named states of two groups stay apart.
class State {
 public:
  State(std::string group, std::string state) : name_(std::move(group) + ":" + std::move(state)) {}
  const std::string& name() const { return name_; }
  bool operator==(const State&) const = default;

 private:
  std::string name_;
};

// A named group of states, declared one after the other.
class StatesGroup {
 public:
  explicit StatesGroup(std::string name) : name_(std::move(name)) {}

  State declare(std::string state) {
    states_.emplace_back(name_, std::move(state));
    return states_.back();
  }
  const std::string& name() const { return name_; }
  const std::vector<State>& states() const { return states_; }

 private:
  std::string name_;
  std::vector<State> states_;
};

}  // namespace host::bot
