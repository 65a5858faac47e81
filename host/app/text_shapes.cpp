#include "host/app/text_shapes.hpp"

#include <boost/json/serialize.hpp>

#include "host/text/nearest.hpp"

namespace host::app {
namespace json = boost::json;

namespace {

bool scalar_text(const json::value& value) {
  return value.is_string() || value.is_int64() || value.is_uint64();
}

// "{ text = "100 ₽", callback_data = "amount|100" }": an option as TOML writes it.
std::string toml_table(const json::object& table) {
  std::string text;
  for (const auto& [key, value] : table) {
    text += (text.empty() ? "{ " : ", ") + std::string(key) + " = " + json::serialize(value);
  }
  return text + " }";
}

const char* kind_name(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return "a text";
    case json::kind::array:
      return "a list";
    case json::kind::object:
      return "a table";
    case json::kind::bool_:
      return "true or false";
    case json::kind::null:
      return "nothing";
    default:
      return "a number";
  }
}

// A list whose default is a list of tables: each entry a table with the keys of the first
// default entry, and no others.
void check_options(const std::string& where, const json::value& value, const json::object& model,
                   std::vector<std::string>& found) {
  std::vector<std::string> keys;
  for (const auto& [key, unused] : model) {
    keys.emplace_back(key);
  }
  const auto example = toml_table(model);
  if (!value.is_array()) {
    found.push_back(where + " must be a list of options such as [" + example + "], not " +
                    kind_name(value));
    return;
  }
  const auto& list = value.get_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto entry = where + "[" + std::to_string(i) + "]";
    if (!list[i].is_object()) {
      found.push_back(entry + " must be a table such as " + example + ", not " +
                      kind_name(list[i]));
      continue;
    }
    const auto& option = list[i].get_object();
    for (const auto& [key, item] : option) {
      if (!model.contains(key)) {
        found.push_back(entry + "." + std::string(key) + " is not a key of an option" +
                        did_you_mean(key, keys) + " (an option is " + example + ")");
      } else if (!scalar_text(item)) {
        found.push_back(entry + "." + std::string(key) + " must be a text, not " + kind_name(item));
      }
    }
    for (const auto& key : keys) {
      if (!option.contains(key)) {
        found.push_back(entry + " has no " + key + " (an option is " + example + ")");
      }
    }
  }
}

}  // namespace

std::vector<std::string> text_shape_problems(const Settings& settings,
                                             const json::object& defaults) {
  std::vector<std::string> found;
  for (const auto& [name, value] : settings.texts) {
    const auto* model = defaults.if_contains(name);
    if (model == nullptr) {
      continue;
    }
    const auto where = settings.source + ": texts." + std::string(name);
    const auto* list = model->if_array();
    if (list != nullptr && !list->empty() && list->front().is_object()) {
      check_options(where, value, list->front().get_object(), found);
    } else if (model->is_string() && !value.is_string()) {
      found.push_back(where + " must be a text, not " + kind_name(value));
    }
  }
  return found;
}

}  // namespace host::app
