/*
 * Checks roubles_text on a table of amounts covering digit grouping, kopecks, rounding and the
 * minus sign, and that NaN is refused.
 */
#include "host/account_store/money.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace host::store {
namespace {

TEST(RoublesText, WritesAmountsAsPeopleDo) {
  const struct {
    double roubles;
    const char* text;
  } cases[] = {
      {300.0, "300"},           {300.5, "300,50"},
      {0.07, "0,07"},           {0.0, "0"},
      {1500.0, "1500"},  // four digits stay together
      {15000.0, "15\u00a0000"}, {1234567.89, "1\u00a0234\u00a0567,89"},
      {100.004, "100"},  // to the kopeck
      {-12.3, "-12,30"},
  };
  for (const auto& c : cases) {
    // Streams the amount, so a failure tells which row it came from.
    EXPECT_EQ(roubles_text(c.roubles), c.text) << c.roubles;
  }
  EXPECT_THROW(roubles_text(std::nan("")), std::invalid_argument);
}

}  // namespace
}  // namespace host::store
