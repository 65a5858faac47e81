#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// Whether the module takes the payment Telegram asks about in a pre-checkout query.
namespace stars {

// An invoice is paid within a day of its issue, or issued again: its price was set at the rate of
// that day.
inline constexpr std::chrono::hours kInvoiceLifetime{24};

// The texts the user reads when the payment is declined.
inline constexpr const char* kDisabledText =
    "Оплата звёздами сейчас недоступна. Выберите другой способ пополнения.";
inline constexpr const char* kNotOursText =
    "Этот счёт выставлен не этим ботом. Откройте /start и пополните баланс заново.";
inline constexpr const char* kOtherUserText =
    "Этот счёт выставлен другому пользователю. Откройте /start и пополните баланс сами.";
inline constexpr const char* kMismatchText =
    "Сумма не совпадает со счётом. Откройте /start и пополните баланс заново.";
inline constexpr const char* kExpiredText =
    "Срок действия счёта истёк. Откройте /start и пополните баланс заново.";

// What a pre-checkout query says, and whether the provider is on.
struct CheckoutFacts {
  bool enabled = false;
  std::int64_t payer = 0;  // the query's from.id
  std::string currency;
  std::int64_t total_amount = 0;
  std::string invoice_payload;
  std::chrono::sys_seconds now;
};

// No value when the payment is taken: the module is enabled, it issued the payload, to the payer,
// in XTR for this total, less than kInvoiceLifetime ago. Otherwise the reason the user reads.
std::optional<std::string> refusal(const CheckoutFacts& facts);

}  // namespace stars
