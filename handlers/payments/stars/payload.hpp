#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The invoice payload: what the module issued, read back from a pre-checkout query or a payment.
namespace stars {

// Every payload of this module begins so; the bot's routers pick its payments by it.
inline constexpr std::string_view kPayloadPrefix = "stars:";

struct Order {
  std::int64_t user_id = 0;  // whose balance is topped up, and who alone may pay
  std::int64_t roubles = 0;  // credited once paid
  std::int64_t stars = 0;    // the price, at the rate of the moment the invoice was issued
  std::int64_t issued = 0;   // Unix seconds
  std::string nonce;         // makes every invoice's payload its own
};

// "stars:<user>:<roubles>:<stars>:<issued>:<nonce>", at most 96 bytes (Telegram takes 128). A
// fresh random nonce when none is given.
std::string issue(Order order);
// The order a payload names; no value for a payload this module did not issue.
std::optional<Order> read(std::string_view payload);

}  // namespace stars
