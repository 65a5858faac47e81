#include "host/modules/loader.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace host {
namespace {

// Only dotted identifiers: a path from the settings can never leave the modules folder.
bool valid_module_path(const std::string& dotted) {
  static const std::regex identifiers(R"([A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*)");
  return std::regex_match(dotted, identifiers);
}

std::filesystem::path file_of(const std::filesystem::path& dir, const std::string& dotted) {
  std::string relative = dotted;
  std::replace(relative.begin(), relative.end(), '.', '/');
  return dir / (relative + ".so");
}

}  // namespace

Loader::Loader(std::filesystem::path modules_dir, const HostNamespace& host)
    : dir_(std::move(modules_dir)), host_(host) {}

std::shared_ptr<const ModuleObject> Loader::load(const std::string& dotted_path) {
  if (const auto it = loaded_.find(dotted_path); it != loaded_.end()) {
    return it->second;
  }
  if (!valid_module_path(dotted_path)) {
    throw ImportError("'" + dotted_path + "' is not a module path (dotted names only)");
  }
  const auto file = file_of(dir_, dotted_path);
  // Never closed: the module's handlers and coroutine frames live as long as the process.
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throw ImportError("No module named '" + dotted_path + "' (" + dlerror() + ")");
  }
  auto* entry = reinterpret_cast<ModuleEntryPoint>(dlsym(library, kModuleEntryPoint));
  if (entry == nullptr) {
    throw ImportError("'" + file.string() + "' is not a plug-in module: it has no " +
                      kModuleEntryPoint);
  }
  auto module = std::make_shared<ModuleObject>();
  module->path = dotted_path;
  entry(host_, *module);
  loaded_.emplace(dotted_path, module);
  return module;
}

std::filesystem::path default_modules_dir() {
  if (const char* dir = std::getenv("TOPUP_MODULES_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return "modules";
  }
  // Installed, <prefix>/bin/topup-bot finds <prefix>/lib/topup-bot/modules; in the build tree,
  // build/bin/topup-bot finds build/modules. Either way beside the binary, wherever it is.
  const auto prefix = exe.parent_path().parent_path();
  if (auto installed = prefix / "lib" / "topup-bot" / "modules";
      std::filesystem::is_directory(installed, error)) {
    return installed;
  }
  return prefix / "modules";
}

}  // namespace host
