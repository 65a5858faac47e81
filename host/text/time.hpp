#pragma once
#include <string>

namespace host {

enum class TimePrecision { seconds, milliseconds };

// Now in UTC, ISO 8601: "2026-01-31T12:00:00Z", or "2026-01-31T12:00:00.123Z".
std::string utc_timestamp(TimePrecision precision);

}  // namespace host
