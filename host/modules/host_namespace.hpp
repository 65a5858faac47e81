#pragma once
#include <any>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>

#include <boost/json/value.hpp>

#include "host/errors.hpp"

namespace host {

// One named host module ("config", "database", ...): a table of named values. Settings, captions
// and option lists are JSON values; operations and host objects are typed C++ values.
class HostModule {
 public:
  // Consulted before the table, for names that are not known in advance (settings from the
  // environment).
  using Resolver = std::function<std::optional<boost::json::value>(std::string_view name)>;

  explicit HostModule(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  HostModule& set(std::string name, boost::json::value value);
  template <class T>
  HostModule& set_object(std::string name, T object) {
    names_.insert_or_assign(std::move(name), std::any(std::move(object)));
    return *this;
  }
  void set_resolver(Resolver resolver) { resolver_ = std::move(resolver); }
  // Called for a name value() does not find, instead of the import error; value() then gives
  // null. For a host that only checks what the modules import, so that one missing name does not
  // hide the next.
  void on_missing(std::function<void(std::string_view name)> noted) {
    on_missing_ = std::move(noted);
  }

  // The JSON value bound to `name`; ImportError naming it when there is none.
  boost::json::value value(std::string_view name) const;
  // The JSON value bound to `name`, or no value: for a name whose absence the importer can take.
  std::optional<boost::json::value> find(std::string_view name) const;

  // Every name a module asked this host module for (found or not), so that the host can tell a
  // setting no module reads.
  const std::set<std::string, std::less<>>& imported() const { return imported_; }

  // The object bound to `name`; ImportError naming it when there is none or it has another type.
  template <class T>
  const T& object(std::string_view name) const {
    imported_.emplace(name);
    const auto it = names_.find(name);
    if (it == names_.end() || !std::holds_alternative<std::any>(it->second)) {
      throw missing(name);
    }
    const auto* object = std::any_cast<T>(&std::get<std::any>(it->second));
    if (object == nullptr) {
      throw ImportError("'" + std::string(name) + "' from '" + name_ +
                        "' is not of the type the module expects (" + typeid(T).name() + ")");
    }
    return *object;
  }

 private:
  ImportError missing(std::string_view name) const;

  std::string name_;
  std::map<std::string, std::variant<boost::json::value, std::any>, std::less<>> names_;
  Resolver resolver_;
  std::function<void(std::string_view)> on_missing_;
  mutable std::set<std::string, std::less<>> imported_;
};

// The named host modules a plug-in module imports from.
class HostNamespace {
 public:
  // The module of that name, created empty when it does not exist yet.
  HostModule& add(const std::string& module_name);
  // ImportError naming the module when the host does not provide it.
  const HostModule& import(std::string_view module_name) const;
  // The host module of that name, when there is one: for the host's own look at what was
  // imported from it.
  const HostModule* find(std::string_view module_name) const;

 private:
  std::map<std::string, HostModule, std::less<>> modules_;
};

}  // namespace host
