#pragma once
// Money crosses the store boundary as floating-point roubles and is kept as integer kopecks, so
// sums are exact: 10,000 credits of 0.01 make exactly 100.00.
#include <cstdint>
#include <string>

namespace host::store {

// The nearest whole number of kopecks. Throws std::invalid_argument for a non-finite amount or one
// whose kopecks do not fit in 64 bits.
std::int64_t to_kopecks(double roubles);

double to_roubles(std::int64_t kopecks);

// "100.00", "-0.50": kopecks as roubles with two decimals, exactly.
std::string kopecks_text(std::int64_t kopecks);

// An amount of roubles as people in Russia write it before "₽": "300", "300,50", "1500",
// "15 000" (groups of thousands from five digits up, kept together by no-break spaces), rounded
// to the kopeck. Throws as to_kopecks does.
std::string roubles_text(double roubles);

// The one way the host writes an amount of money in its texts and log lines: roubles_text and
// the sign, "300,50 ₽". Throws as to_kopecks does.
std::string money_text(double roubles);

}  // namespace host::store
