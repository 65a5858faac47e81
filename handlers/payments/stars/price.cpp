#include "handlers/payments/stars/price.hpp"

#include <limits>
#include <regex>
#include <stdexcept>

#include "host/account_store/money.hpp"

namespace stars {

Rate Rate::parse(const std::string& text) {
  static const std::regex roubles(R"(([0-9]{1,9})(?:\.([0-9]{1,2}))?)");
  std::smatch parts;
  if (std::regex_match(text, parts, roubles)) {
    auto kopecks = std::stoll(parts[1].str()) * 100;
    if (parts[2].matched) {
      const auto fraction = parts[2].str();
      kopecks += std::stoll(fraction) * (fraction.size() == 1 ? 10 : 1);
    }
    if (kopecks > 0) {
      return Rate{kopecks};
    }
  }
  throw std::invalid_argument(
      "STARS_RUB_PER_STAR must be the roubles one Star is worth to you, more than 0 and with at "
      "most two digits of kopecks, such as \"1.80\", not \"" +
      text + "\"");
}

std::string Rate::roubles_text() const {
  return host::store::roubles_text(host::store::to_roubles(kopecks_per_star));
}

std::int64_t stars_for(std::int64_t roubles, Rate rate) {
  if (roubles <= 0 || rate.kopecks_per_star <= 0) {
    throw std::out_of_range("a price in Stars needs an amount and a rate above 0");
  }
  if (roubles > std::numeric_limits<std::int64_t>::max() / 100) {
    throw std::out_of_range("the amount " + std::to_string(roubles) +
                            " ₽ is too large to price in Stars");
  }
  const auto kopecks = roubles * 100;
  return kopecks / rate.kopecks_per_star + (kopecks % rate.kopecks_per_star != 0 ? 1 : 0);
}

}  // namespace stars
