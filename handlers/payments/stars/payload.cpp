#include "handlers/payments/stars/payload.hpp"

#include <array>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "host/errors.hpp"
#include "host/text/convert.hpp"

namespace stars {
namespace {

constexpr std::size_t kNonceLength = 16;

// 16 hex digits of a random v4 UUID.
std::string fresh_nonce() {
  thread_local boost::uuids::random_generator generator;  // not safe to share between threads
  const auto id = generator();
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string nonce;
  for (std::size_t i = 0; nonce.size() < kNonceLength; ++i) {
    nonce += kHex[id.data[i] >> 4];
    nonce += kHex[id.data[i] & 0x0f];
  }
  return nonce;
}

std::optional<std::int64_t> number(std::string_view text) {
  if (!host::is_ascii_digits(text) || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  try {
    return host::parse_int(text);
  } catch (const host::ValueError&) {
    return std::nullopt;
  }
}

bool hex(std::string_view text) {
  return text.size() == kNonceLength &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string issue(Order order) {
  if (order.nonce.empty()) {
    order.nonce = fresh_nonce();
  }
  return std::string(kPayloadPrefix) + std::to_string(order.user_id) + ":" +
         std::to_string(order.roubles) + ":" + std::to_string(order.stars) + ":" +
         std::to_string(order.issued) + ":" + order.nonce;
}

std::optional<Order> read(std::string_view payload) {
  if (!payload.starts_with(kPayloadPrefix)) {
    return std::nullopt;
  }
  payload.remove_prefix(kPayloadPrefix.size());
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto colon = payload.find(':', at);
    parts.push_back(payload.substr(at, colon - at));
    if (colon == std::string_view::npos) {
      break;
    }
    at = colon + 1;
  }
  if (parts.size() != 5 || !hex(parts[4])) {
    return std::nullopt;
  }
  const auto user = number(parts[0]);
  const auto roubles = number(parts[1]);
  const auto stars = number(parts[2]);
  const auto issued = number(parts[3]);
  if (!user || !roubles || !stars || !issued || *user == 0 || *roubles == 0 || *stars == 0) {
    return std::nullopt;
  }
  return Order{.user_id = *user,
               .roubles = *roubles,
               .stars = *stars,
               .issued = *issued,
               .nonce = std::string(parts[4])};
}

}  // namespace stars
