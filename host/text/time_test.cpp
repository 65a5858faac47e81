/*
 * Pins down which texts the time and interval parsers accept, and what they give. Each test runs a
 * table of texts and prints the failing one. Refused texts matter as much as good ones here, since
 * most of them are one small change away from a valid form.
 */
#include "host/text/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

using namespace std::chrono;

TEST(UtcTime, ReadsTheDatesAndTimesTheApiAndAnOperatorWrite) {
  const auto at = [](int y, unsigned m, unsigned d, hours h = hours(0), minutes min = minutes(0),
                     milliseconds ms = milliseconds(0)) {
    return UtcTime(sys_days(year(y) / month(m) / day(d))) + h + min + ms;
  };
  // The rows with an offset cross into another hour or day: 02:30+03:00 becomes 23:30 on 31
  // December, and 02:30-01:30 becomes 04:00. Six fraction digits are cut to 123 ms, not rounded.
  const std::vector<std::pair<std::string, UtcTime>> good = {
      {"2026-12-01", at(2026, 12, 1)},
      {"2026-12-01T10:00Z", at(2026, 12, 1, hours(10))},
      {"2019-01-22T14:30:45.129Z", at(2019, 1, 22, hours(14), minutes(30), milliseconds(45'129))},
      {"2019-01-22T14:30:45.1Z", at(2019, 1, 22, hours(14), minutes(30), milliseconds(45'100))},
      {"2019-01-22T14:30:45.123456Z",
       at(2019, 1, 22, hours(14), minutes(30), milliseconds(45'123))},
      {"2017-11-30T15:11:33+00:00", at(2017, 11, 30, hours(15), minutes(11), milliseconds(33'000))},
      {"2026-01-01T02:30:00+03:00", at(2025, 12, 31, hours(23), minutes(30))},
      {"2026-01-01T02:30:00-01:30", at(2026, 1, 1, hours(4))},
      {"2024-02-29", at(2024, 2, 29)},
  };
  for (const auto& [text, time] : good) {
    EXPECT_EQ(parse_utc_time(text), time) << text;
  }
  // Among these are dates that do not exist, a time without a zone, an offset without its colon,
  // and text before or after a valid value.
  for (const auto* text : {"",
                           "2026",
                           "2026-12",
                           "2026-13-01",
                           "2026-02-30",
                           "2025-02-29",
                           "26-12-01",
                           "2026-12-01 ",
                           "2026-12-01T",
                           "2026-12-01T10",
                           "2026-12-01T10:00",
                           "2026-12-01T24:00Z",
                           "2026-12-01T10:60Z",
                           "2026-12-01T10:00:61Z",
                           "2026-12-01T10:00:00.Z",
                           "2026-12-01T10:00:00+0300",
                           "2026-12-01T10:00:00Zjunk",
                           "2026-12-01T10:00:00 Z",
                           "yesterday",
                           "+2026-12-01"}) {
    EXPECT_EQ(parse_utc_time(text), std::nullopt) << text;
  }
}

TEST(UtcTime, WritesWhatItReadsInTheApisForm) {
  // The text comes back unchanged only because it already has three fraction digits and "Z"; the
  // rows include the epoch itself and the last millisecond of a year.
  for (const auto* text :
       {"2019-01-22T14:30:45.129Z", "1970-01-01T00:00:00.000Z", "2026-12-31T23:59:59.999Z"}) {
    const auto time = parse_utc_time(text);
    ASSERT_TRUE(time) << text;
    EXPECT_EQ(utc_text(*time), text);
  }
  // A bare date gains the midnight time when written.
  EXPECT_EQ(utc_text(*parse_utc_time("2026-12-01")), "2026-12-01T00:00:00.000Z");
}

TEST(Interval, ReadsSecondsMinutesHoursAndDays) {
  const std::vector<std::pair<std::string, seconds>> good = {
      {"0", seconds(0)},    {"90", seconds(90)}, {"90s", seconds(90)},
      {"10m", minutes(10)}, {"1h", hours(1)},    {"2d", hours(48)}};
  for (const auto& [text, interval] : good) {
    EXPECT_EQ(parse_interval(text), interval) << text;
  }
  // "1.5h" and "0x10" stop at the first character that is not a digit and leave an unknown unit.
  // The row of nines does not fit in 64 bits, while "100000d" does but is above the limit of 36500
  // days.
  for (const auto* text : {"", "m", "-5m", "1.5h", "10 m", " 10m", "10M", "10min", "1w", "0x10",
                           "99999999999999999999", "100000d"}) {
    EXPECT_EQ(parse_interval(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace host
