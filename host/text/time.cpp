/*
 * Writes and reads UTC times and reads intervals, without locale or local time zone.
 * parse_utc_time works from left to right: take_number and take cut what they recognise off the
 * front of the text, so each step sees only the rest, and a failed step ends in no value. Whatever
 * is left after the zone makes the text invalid. utc_text writes a form that parse_utc_time reads
 * back to the same millisecond for four-digit years.
 */
#include "host/text/time.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace host {

std::string utc_timestamp(TimePrecision precision) {
  // The clock is read once, so the milliseconds added below belong to the same second as the rest
  // of the text.
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  std::array<char, 40> text{};
  // Writes 19 characters for a four-digit year; length is where the fraction or the "Z" goes on.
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

namespace {

// Reads exactly `digits` decimal digits from the front of `text` into `out`.
bool take_number(std::string_view& text, std::size_t digits, int& out) {
  // The text and out stay unchanged on failure, because the digits are checked before anything is
  // taken.
  if (text.size() < digits) {
    return false;
  }
  for (std::size_t i = 0; i < digits; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  // The check above leaves only digits, and the callers ask for at most four, so this cannot fail
  // or overflow an int.
  std::from_chars(text.data(), text.data() + digits, out);
  text.remove_prefix(digits);
  return true;
}

// Removes c from the front if it is there; otherwise the text stays as it was, so a caller can try
// another character next.
bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::optional<UtcTime> parse_utc_time(std::string_view text) {
  using namespace std::chrono;
  int year = 0;
  int month = 0;
  int day = 0;
  if (!take_number(text, 4, year) || !take(text, '-') || !take_number(text, 2, month) ||
      !take(text, '-') || !take_number(text, 2, day)) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Refuses a month or day out of range and a day the month lacks: 2026-02-30 fails, 2024-02-29
  // passes as a leap day.
  if (!date.ok()) {
    return std::nullopt;
  }
  UtcTime time = time_point_cast<milliseconds>(sys_days(date));
  if (text.empty()) {
    return time;
  }
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!take(text, 'T') || !take_number(text, 2, hour) || !take(text, ':') ||
      !take_number(text, 2, minute) || hour > 23 || minute > 59) {
    return std::nullopt;
  }
  milliseconds fraction{0};
  // Without a second colon the seconds stay 0 and the zone is read next, as in "T10:00Z".
  if (take(text, ':')) {
    if (!take_number(text, 2, second) || second > 59) {
      return std::nullopt;
    }
    if (take(text, '.')) {
      // Milliseconds from the first three digits; further digits are finer than the API keeps.
      std::size_t digits = 0;
      // The first digit counts hundreds of milliseconds: ".1" gives 100, and ".129" gives 100 + 20
      // + 9.
      int scale = 100;
      while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
        if (digits < 3) {
          fraction += milliseconds((text.front() - '0') * scale);
          scale /= 10;
        }
        ++digits;
        text.remove_prefix(1);
      }
      if (digits == 0) {
        return std::nullopt;
      }
    }
  }
  time += hours(hour) + minutes(minute) + seconds(second) + fraction;
  if (take(text, 'Z')) {
    return text.empty() ? std::optional(time) : std::nullopt;
  }
  // The sign is noted before take removes it from the text.
  const bool east = !text.empty() && text.front() == '+';
  if (!take(text, '+') && !take(text, '-')) {
    return std::nullopt;
  }
  int offset_hours = 0;
  int offset_minutes = 0;
  if (!take_number(text, 2, offset_hours) || !take(text, ':') ||
      !take_number(text, 2, offset_minutes) || !text.empty() || offset_hours > 23 ||
      offset_minutes > 59) {
    return std::nullopt;
  }
  const auto offset = hours(offset_hours) + minutes(offset_minutes);
  // Local time east of Greenwich is ahead of UTC, so the offset is subtracted: 02:30+03:00 is
  // 23:30 UTC on the day before.
  return east ? time - offset : time + offset;
}

std::optional<std::chrono::seconds> parse_interval(std::string_view text) {
  using namespace std::chrono;
  std::int64_t count = 0;
  // from_chars accepts a minus sign but no plus sign or leading space; the count check below
  // refuses negatives. end marks where the unit begins.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end == text.data() || count < 0) {
    return std::nullopt;
  }
  const std::string_view unit(end, text.data() + text.size() - end);
  constexpr std::int64_t kMostDays = 100 * 365;  // far beyond any schedule, and no overflow
  const std::int64_t per_unit = unit.empty() || unit == "s" ? 1
                                : unit == "m"               ? 60
                                : unit == "h"               ? 3600
                                : unit == "d"               ? 86400
                                                            : 0;
  // The limit is divided instead of multiplying the count, so the product below cannot overflow.
  // For "d" it is 36500, and an unknown unit has already stopped at 0, before the division.
  if (per_unit == 0 || count > kMostDays * 86400 / per_unit) {
    return std::nullopt;
  }
  return seconds(count * per_unit);
}

std::string utc_text(UtcTime time) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 falls on its own day and the clock part
  // is not negative.
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()),
                static_cast<int>(clock.subseconds().count()));
  return std::string(text.data());
}

}  // namespace host
