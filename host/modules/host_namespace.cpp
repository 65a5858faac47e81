/*
 * Implements the name tables that plug-in modules import from: HostNamespace finds a module, and
 * the module finds a value, asking its resolver first and its table second. value() builds on
 * find() and turns absence into an ImportError, or into null once on_missing is set.
 */
#include "host/modules/host_namespace.hpp"

namespace host {

HostModule& HostModule::set(std::string name, boost::json::value value) {
  names_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

boost::json::value HostModule::value(std::string_view name) const {
  auto found = find(name);
  if (!found) {
    if (on_missing_) {
      on_missing_(name);
      return nullptr;
    }
    throw missing(name);
  }
  return *std::move(found);
}

std::optional<boost::json::value> HostModule::find(std::string_view name) const {
  // Noted before the lookup, so that names not found are recorded too.
  imported_.emplace(name);
  if (resolver_) {
    if (auto resolved = resolver_(name)) {
      return resolved;
    }
  }
  const auto it = names_.find(name);
  // A name bound to a typed object counts as absent here; only object() reaches it.
  if (it == names_.end() || !std::holds_alternative<boost::json::value>(it->second)) {
    return std::nullopt;
  }
  return std::get<boost::json::value>(it->second);
}

ImportError HostModule::missing(std::string_view name) const {
  return ImportError("cannot import name '" + std::string(name) + "' from '" + name_ + "'");
}

HostModule& HostNamespace::add(const std::string& module_name) {
  // An existing module is returned with its contents untouched.
  return modules_.try_emplace(module_name, module_name).first->second;
}

const HostModule* HostNamespace::find(std::string_view module_name) const {
  const auto it = modules_.find(module_name);
  return it == modules_.end() ? nullptr : &it->second;
}

const HostModule& HostNamespace::import(std::string_view module_name) const {
  const auto it = modules_.find(module_name);
  if (it == modules_.end()) {
    throw ImportError("No module named '" + std::string(module_name) + "'");
  }
  return it->second;
}

}  // namespace host
