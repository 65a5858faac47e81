#pragma once
#include <memory>
#include <string>

#include "host/app/runtime.hpp"

namespace host::cli {

// The runtime with its modules loaded, as check-config loads it: the providers, their
// credentials, the account store (as `access` says, beside a bot that may be running) and the Bot
// API client, and nothing started. Throws SettingsError listing every module that does not load
// and every `config` name set nowhere.
std::unique_ptr<app::Runtime> loaded(Settings settings, const Environment& env, Logger& log,
                                     store::StoreAccess access);

// The loaded provider of that name. Throws UsageError naming the loaded ones.
const app::Provider& provider_named(const app::Runtime& runtime, const std::string& name);

// What the operator types for the store, checked: --payment-id as the provider shows it (no blanks
// around it, no control characters), and --reason on one line, saying why the payment is `done`
// ("credited by hand"). Each throws UsageError saying what to type.
void check_payment_id(const std::string& payment_id);
void check_reason(const std::string& reason, const std::string& done);

}  // namespace host::cli
