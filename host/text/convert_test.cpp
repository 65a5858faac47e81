#include "host/text/convert.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "host/errors.hpp"

namespace host {
namespace {

TEST(ParseInt, AcceptsBlanksAndOneSignAndRefusesEverythingElse) {
  const std::vector<std::pair<std::string, std::int64_t>> good = {
      {"500", 500},
      {" 500 ", 500},
      {"+7", 7},
      {"-100", -100},
      {"0500", 500},
      {"\t42\n", 42},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [text, value] : good) {
    EXPECT_EQ(parse_int(text), value) << text;
  }
  for (const auto* text :
       {"", " ", "abc", "5.5", "--5", "+-5", "5 0", "1e3", "0x10", "٥", "9223372036854775808",
        "-9223372036854775809", "99999999999999999999999"}) {
    EXPECT_THROW(parse_int(text), ValueError) << text;
  }
}

TEST(ParseFloat, DecimalNumbersOnlyAndNeverInfiniteOrNaN) {
  const std::vector<std::pair<std::string, double>> good = {
      {"100.00", 100.0}, {" 150.00 ", 150.0}, {"-1.5", -1.5}, {"+2", 2.0},
      {"1e2", 100.0},    {".5", 0.5},         {"5.", 5.0},
  };
  for (const auto& [text, value] : good) {
    EXPECT_EQ(parse_float(text), value) << text;
  }
  for (const auto* text :
       {"", "abc", "inf", "-inf", "nan", "infinity", "1e999", "1,5", "--1", "0x1p3", "1.0.0"}) {
    EXPECT_THROW(parse_float(text), ValueError) << text;
  }
}

TEST(DigitTest, AsciiDigitsOnly) {
  EXPECT_TRUE(is_ascii_digits("0500"));
  for (const auto* text : {"", "-5", "5.5", " 5", "5 ", "abc", "²", "٥"}) {
    EXPECT_FALSE(is_ascii_digits(text)) << text;
  }
}

TEST(RenderFloat, ShortestRoundTripWithAPoint) {
  const std::vector<std::pair<double, std::string>> cases = {
      {100.0, "100.0"},
      {150.0, "150.0"},
      {0.1, "0.1"},
      {0.99, "0.99"},
      {-5.0, "-5.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(render_float(value), text);
  }
}

}  // namespace
}  // namespace host
