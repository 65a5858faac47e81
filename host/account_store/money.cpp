#include "host/account_store/money.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace host::store {
namespace {

// 2^63: the first kopeck count past the int64 range, exactly representable as a double.
constexpr double kKopeckLimit = 9223372036854775808.0;

std::string describe(double roubles) {
  std::ostringstream text;
  text << roubles;
  return text.str();
}

}  // namespace

std::int64_t to_kopecks(double roubles) {
  if (!std::isfinite(roubles)) {
    throw std::invalid_argument("amount must be a finite number of roubles, got " +
                                describe(roubles));
  }
  const double kopecks = std::round(roubles * 100.0);
  if (!(std::fabs(kopecks) < kKopeckLimit)) {
    throw std::invalid_argument("amount " + describe(roubles) + " roubles is out of range");
  }
  return static_cast<std::int64_t>(kopecks);
}

double to_roubles(std::int64_t kopecks) {
  return static_cast<double>(kopecks) / 100.0;
}

std::string kopecks_text(std::int64_t kopecks) {
  // Unsigned, so that the most negative count has a magnitude too.
  const auto magnitude =
      kopecks < 0 ? 0 - static_cast<std::uint64_t>(kopecks) : static_cast<std::uint64_t>(kopecks);
  auto cents = std::to_string(magnitude % 100);
  if (cents.size() < 2) {
    cents.insert(0, "0");
  }
  return (kopecks < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." + cents;
}

}  // namespace host::store
