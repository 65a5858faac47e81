#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "host/modules/host_namespace.hpp"
#include "host/modules/module_object.hpp"

namespace host {

// Loads plug-in modules by dotted path from the modules folder ("handlers.payments.card" is
// <dir>/handlers/payments/card.so). A module is initialised once: a repeated load returns the
// first module object; a load whose initialisation failed does not count, so a later load runs
// it again. Modules are never unloaded.
class Loader {
 public:
  Loader(std::filesystem::path modules_dir, const HostNamespace& host);

  std::shared_ptr<const ModuleObject> load(const std::string& dotted_path);

 private:
  std::filesystem::path dir_;
  const HostNamespace& host_;
  std::map<std::string, std::shared_ptr<const ModuleObject>, std::less<>> loaded_;
};

// The modules folder: TOPUP_MODULES_DIR when set, else found from the running executable:
// <prefix>/lib/topup-bot/modules when installed, or `modules` beside its folder in the build tree
// (build/bin/topup-bot finds build/modules).
std::filesystem::path default_modules_dir();

}  // namespace host
