#pragma once
#include <cstdint>
#include <string>

namespace host {

enum class TimePrecision { seconds, milliseconds };

// Now in UTC, ISO 8601: "2026-01-31T12:00:00Z", or "2026-01-31T12:00:00.123Z".
std::string utc_timestamp(TimePrecision precision);

// Now as Unix milliseconds.
std::int64_t unix_ms();

}  // namespace host
