/*
 * Checks the two conversions on parsed JSON, so the number cases get the kind the parser gives
 * them.
 */
#include "host/text/setting_value.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace host {
namespace {

TEST(SettingValue, FlagsAreTrueUnlessFalseZeroEmptyOrNull) {
  for (const auto* text : {"false", "0", "0.0", "\"\"", "[]", "{}", "null"}) {
    EXPECT_FALSE(truthy(boost::json::parse(text))) << text;
  }
  // "false" in quotes is a text that is not empty, and [0] has one element, so both are true.
  for (const auto* text : {"true", "1", "0.5", "\"false\"", "[0]", "{\"a\":1}"}) {
    EXPECT_TRUE(truthy(boost::json::parse(text))) << text;
  }
}

TEST(SettingValue, TextIsTheTextOrTheJsonForm) {
  EXPECT_EQ(as_text(boost::json::parse("\"4100\"")), "4100");
  EXPECT_EQ(as_text(boost::json::parse("123456")), "123456");
}

}  // namespace
}  // namespace host
