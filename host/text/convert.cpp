#include "host/text/convert.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "host/errors.hpp"

namespace host {
namespace {

std::string_view strip(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

ValueError invalid(std::string_view kind, std::string_view text) {
  return ValueError("invalid literal for " + std::string(kind) + ": '" + std::string(text) + "'");
}

}  // namespace

bool is_ascii_digits(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

std::int64_t parse_int(std::string_view text) {
  auto t = strip(text);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (!is_ascii_digits(t)) {
    throw invalid("int() with base 10", text);
  }
  // Parsed as unsigned so that the most negative 64-bit value converts too.
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (error != std::errc{} || end != t.data() + t.size() || magnitude > limit) {
    throw ValueError("integer out of range: '" + std::string(text) + "'");
  }
  return negative ? static_cast<std::int64_t>(~magnitude + 1)
                  : static_cast<std::int64_t>(magnitude);
}

double parse_float(std::string_view text) {
  auto t = strip(text);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  // from_chars takes no sign of its own; a second sign is not a number.
  if (t.empty() || t.front() == '+' || t.front() == '-') {
    throw invalid("float()", text);
  }
  double value = 0;
  const auto [end, error] =
      std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  if (error != std::errc{} || end != t.data() + t.size() || !std::isfinite(value)) {
    throw invalid("float()", text);
  }
  return negative ? -value : value;
}

std::string render_float(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  // The shortest round-trip digits, in scientific form: d.ddde±x.
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::scientific);
  (void)error;
  std::string_view sci(buffer.data(), end - buffer.data());
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  const int n = static_cast<int>(digits.size());
  // Positional notation for exponents from -4 to 15, scientific beyond.
  if (exponent < -4 || exponent >= 16) {
    std::string mantissa = digits.substr(0, 1);
    if (n > 1) {
      mantissa += "." + digits.substr(1);
    }
    const auto exp_text = std::to_string(std::abs(exponent));
    return sign + mantissa + "e" + (exponent < 0 ? "-" : "+") +
           (exp_text.size() < 2 ? "0" + exp_text : exp_text);
  }
  if (exponent < 0) {
    return sign + "0." + std::string(-exponent - 1, '0') + digits;
  }
  if (exponent + 1 >= n) {
    return sign + digits + std::string(exponent + 1 - n, '0') + ".0";
  }
  return sign + digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
}

}  // namespace host
