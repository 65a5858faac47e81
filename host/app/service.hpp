#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace host::app {

class Runtime;

// Tells the service manager (systemd, for a unit of Type=notify) how the bot stands: "READY=1"
// once it serves, "STOPPING=1" when it begins to stop. Nothing happens when the bot was not
// started by one ($NOTIFY_SOCKET unset). False when the message could not be sent.
bool notify_service_manager(std::string_view state);

// What a production start should tell the operator about a loaded runtime that may still run:
// the warnings of the providers' records (a test key, whose payments are a test shop's), and
// allowed_sources that only a proxy's forwarded address could meet while no proxy is trusted.
std::vector<std::string> production_warnings(Runtime& runtime);

}  // namespace host::app
