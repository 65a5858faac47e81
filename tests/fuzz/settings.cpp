// The settings loader over any text, with an empty environment. A file it cannot take is refused
// with a std::runtime_error that names the file; anything else that escapes, a crash, UB or a
// leak is a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/config/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view source = "fuzz.toml";
  const host::Environment no_environment = [](std::string_view) -> std::optional<std::string> {
    return std::nullopt;
  };
  try {
    const auto settings = host::Settings::parse(
        std::string_view(reinterpret_cast<const char*>(data), size), no_environment, source);
    (void)settings.config_value("YOOMONEY_ENABLE", no_environment);
  } catch (const std::runtime_error& e) {
    // A person must learn which file to fix.
    if (!std::string_view(e.what()).starts_with(source)) {
      throw;
    }
  }
  return 0;
}
