#include "host/text/time.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace host {

std::string utc_timestamp(TimePrecision precision) {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::array<char, 40> text{};
  const auto length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (precision == TimePrecision::milliseconds) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::snprintf(text.data() + length, text.size() - length, ".%03dZ", static_cast<int>(millis));
  } else {
    std::snprintf(text.data() + length, text.size() - length, "Z");
  }
  return std::string(text.data());
}

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace host
