#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

enum class TimePrecision { seconds, milliseconds };

// Now in UTC, ISO 8601: "2026-01-31T12:00:00Z", or "2026-01-31T12:00:00.123Z".
std::string utc_timestamp(TimePrecision precision);

// Now as Unix milliseconds.
std::int64_t unix_ms();

using UtcTime = std::chrono::sys_time<std::chrono::milliseconds>;

// An ISO 8601 date ("2026-12-01", midnight UTC) or date and time with a zone ("Z", "+03:00"),
// seconds optional and a fraction of them allowed, as the YooKassa API and an operator write them:
// "2026-12-01T10:00Z", "2026-12-01T10:00:00.123Z", "2017-11-30T15:11:33+00:00". No value for any
// other text, or for a date that does not exist.
std::optional<UtcTime> parse_utc_time(std::string_view text);

// How often something runs, as a setting gives it: "90" or "90s", "10m", "1h", "1d" (a whole
// number of seconds, minutes, hours or days). No value for any other text.
std::optional<std::chrono::seconds> parse_interval(std::string_view text);

// "2026-12-01T10:00:00.000Z": the form the YooKassa API writes and reads.
std::string utc_text(UtcTime time);

}  // namespace host
