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

// Unsigned, so that the most negative count has a magnitude too.
std::uint64_t magnitude_of(std::int64_t kopecks) {
  // Unsigned subtraction wraps, so the lowest int64 gives 2^63, where negating it as signed would
  // overflow.
  return kopecks < 0 ? 0 - static_cast<std::uint64_t>(kopecks)
                     : static_cast<std::uint64_t>(kopecks);
}

}  // namespace

std::int64_t to_kopecks(double roubles) {
  if (!std::isfinite(roubles)) {
    throw std::invalid_argument("amount must be a finite number of roubles, got " +
                                describe(roubles));
  }
  // 0.07 * 100 is 7.000000000000001 in doubles; rounding makes it 7.
  const double kopecks = std::round(roubles * 100.0);
  // Also catches a product that overflowed to infinity. The limit is symmetric, so -2^63 is
  // refused as well.
  if (!(std::fabs(kopecks) < kKopeckLimit)) {
    throw std::invalid_argument("amount " + describe(roubles) + " roubles is out of range");
  }
  return static_cast<std::int64_t>(kopecks);
}

double to_roubles(std::int64_t kopecks) {
  return static_cast<double>(kopecks) / 100.0;
}

std::string kopecks_text(std::int64_t kopecks) {
  const auto magnitude = magnitude_of(kopecks);
  auto cents = std::to_string(magnitude % 100);
  // 5 kopecks must read "05", or 1.05 would become 1.5.
  if (cents.size() < 2) {
    cents.insert(0, "0");
  }
  return (kopecks < 0 ? "-" : "") + std::to_string(magnitude / 100) + "." + cents;
}

std::string roubles_text(double roubles) {
  const auto kopecks = to_kopecks(roubles);
  const auto magnitude = magnitude_of(kopecks);
  const auto whole = std::to_string(magnitude / 100);
  std::string text = kopecks < 0 ? "-" : "";
  if (whole.size() < 5) {
    text += whole;
  } else {
    for (std::size_t i = 0; i < whole.size(); ++i) {
      // A space goes where the digits left are a multiple of three: in "15000" at i = 2.
      if (i > 0 && (whole.size() - i) % 3 == 0) {
        text += "\u00a0";
      }
      text += whole[i];
    }
  }
  if (const auto cents = magnitude % 100; cents != 0) {
    text += (cents < 10 ? ",0" : ",") + std::to_string(cents);
  }
  return text;
}

std::string money_text(double roubles) {
  return roubles_text(roubles) + " ₽";
}

}  // namespace host::store
