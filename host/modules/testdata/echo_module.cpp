// A plug-in module for the loader's tests: imports a setting and the logger, logs one line and
// exposes a router, like the real modules do.
#include "host/modules/plugin.hpp"

namespace {
bool initialised = false;
}

TOPUP_MODULE_ENTRY {
  if (initialised) {
    throw std::runtime_error("module " + module.path + " is already initialised");
  }
  const auto greeting = host.import("config").value("GREETING");
  auto& logger = host.import("logger").object<std::reference_wrapper<host::Logger>>("logger").get();
  logger.debug("Greeting: " + boost::json::serialize(greeting));
  module.router = std::make_shared<host::bot::Router>();
  initialised = true;
}
