#include "host/bot_framework/filters.hpp"

namespace host::bot {

bool Filter::passes(const std::optional<std::string>& data, const std::optional<std::string>& text,
                    const std::optional<std::string>& state,
                    const std::optional<std::string>& payload) const {
  struct Visitor {
    const std::optional<std::string>& data;
    const std::optional<std::string>& text;
    const std::optional<std::string>& state;
    const std::optional<std::string>& payload;
    bool operator()(const DataEquals& f) const { return data && *data == f.text; }
    bool operator()(const DataStartsWith& f) const { return data && data->starts_with(f.prefix); }
    bool operator()(const StateIs& f) const { return state && *state == f.state; }
    bool operator()(const TextEquals& f) const { return text && *text == f.text; }
    bool operator()(const NoState&) const { return !state; }
    bool operator()(const PayloadStartsWith& f) const {
      return payload && payload->starts_with(f.prefix);
    }
    bool operator()(const Any&) const { return true; }
  };
  return std::visit(Visitor{data, text, state, payload}, kind_);
}

}  // namespace host::bot
