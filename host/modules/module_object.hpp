#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/bot_framework/router.hpp"
#include "host/bot_framework/state.hpp"
#include "host/http/request.hpp"
#include "host/http/response.hpp"

namespace host {

using HttpHandler = std::function<awaitable<http::Response>(const http::Request&)>;

// What a loaded plug-in module exposes to the host: the names the host uses.
struct ModuleObject {
  std::string path;  // dotted, e.g. "handlers.payments.tavrix"
  std::shared_ptr<const bot::Router> router;
  std::map<std::string, HttpHandler, std::less<>>
      http_handlers;  // by name, e.g. "yookassa_webhook"
  std::optional<bot::StatesGroup> states;
};

// The one symbol a plug-in module exports: it runs the module's initialisation into `module`.
inline constexpr const char* kModuleEntryPoint = "topup_module_init";
using ModuleEntryPoint = void (*)(const class HostNamespace& host, ModuleObject& module);

}  // namespace host

// Declares a module's entry point (the only symbol it exports).
#define TOPUP_MODULE_ENTRY                                                  \
  extern "C" __attribute__((visibility("default"))) void topup_module_init( \
      const ::host::HostNamespace& host, ::host::ModuleObject& module)
