#pragma once
#include <cstdint>
#include <string>

namespace topup {

// The message that offers the payment, the same for both providers.
inline std::string offer_text(std::int64_t amount) {
  return "Вы выбрали пополнение на " + std::to_string(amount) + " рублей.";
}

}  // namespace topup
