#pragma once
#include <cstdint>
#include <string>

// What a top-up costs in Telegram Stars, at the operator's rate.
namespace stars {

// Roubles one Star is worth to the operator, kept as whole kopecks so that prices are exact.
struct Rate {
  std::int64_t kopecks_per_star = 0;

  // "1.80", "2", "1.5": roubles with at most two digits of kopecks, more than 0. Throws
  // std::invalid_argument naming STARS_RUB_PER_STAR for any other text.
  static Rate parse(const std::string& text);
  // "1,8": as people in Russia write it before "₽".
  std::string roubles_text() const;
};

// The whole Stars of `roubles` at `rate`, rounded up, so that the operator never receives less
// than the roubles credited. Throws std::out_of_range for an amount that is not above 0 or whose
// price does not fit in 64 bits.
std::int64_t stars_for(std::int64_t roubles, Rate rate);

}  // namespace stars
