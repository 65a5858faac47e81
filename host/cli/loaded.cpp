#include "host/cli/loaded.hpp"

#include <stdexcept>

#include "host/cli/usage_error.hpp"

namespace host::cli {

std::unique_ptr<app::Runtime> loaded(Settings settings, const Environment& env, Logger& log,
                                     store::StoreAccess access) {
  auto runtime = std::make_unique<app::Runtime>(std::move(settings), env, log,
                                                app::RuntimeOptions{.store_access = access});
  runtime->load();
  if (auto problems = runtime->import_problems(); !problems.empty()) {
    throw SettingsError(std::move(problems));
  }
  return runtime;
}

const app::Provider& provider_named(const app::Runtime& runtime, const std::string& name) {
  std::string offered;
  for (const auto& provider : runtime.providers()) {
    if (provider.record.name == name) {
      return provider;
    }
    offered += (offered.empty() ? "" : ", ") + provider.record.name;
  }
  throw UsageError(
      "no loaded module offers a provider named '" + name + "'" +
      (offered.empty() ? std::string(": none offers any") : " (the loaded ones: " + offered + ")"));
}

namespace {

bool printable(const std::string& text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return true;
}

}  // namespace

void check_payment_id(const std::string& payment_id) {
  if (payment_id.empty() || !printable(payment_id) || payment_id.front() == ' ' ||
      payment_id.back() == ' ') {
    throw UsageError(
        "--payment-id must be the provider's id of the payment as it shows it, with no blanks "
        "around it and no control characters");
  }
}

void check_reason(const std::string& reason, const std::string& done) {
  if (reason.find_first_not_of(" \t") == std::string::npos || !printable(reason)) {
    throw UsageError("--reason must say, on one line, why the payment is " + done +
                     " (it is kept with the payment)");
  }
}

}  // namespace host::cli
