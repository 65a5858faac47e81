#pragma once
#include <optional>
#include <string>

namespace topup {

// What the typed path does when its provider step fails, where the provider guards it.
struct TypedPathGuard {
  std::string log_prefix;  // the error line: this prefix, then the failure's description
  std::string answer;      // the message the user gets
};

// The values in which the two providers' top-up dialogues differ. Everything else is the same
// code for both.
struct Profile {
  std::string module_path;             // "handlers.payments.tavrix"
  std::string menu_trigger;            // callback data that opens the top-up menu
  std::string custom_amount_trigger;   // callback data of the custom-amount button
  std::string amount_button_prefix;    // put before an option's callback data on its button
  std::string amount_callback_prefix;  // callback data that reaches the preset path begins so
  std::string custom_amount_caption;
  std::string menu_back_caption;
  std::string prompt_back_caption;
  std::optional<TypedPathGuard> typed_path_guard;
};

// The texts and callback data that are the same for both providers.
inline constexpr const char* kMenuText = "Выберите сумму пополнения:";
inline constexpr const char* kPromptText = "Пожалуйста, введите сумму пополнения.";
inline constexpr const char* kInvalidAmountText =
    "Некорректная сумма. Пожалуйста, введите сумму еще раз:";
inline constexpr const char* kNonPositiveAmountText =
    "Сумма должна быть больше нуля. Пожалуйста, введите сумму еще раз:";
inline constexpr const char* kHostMenuData = "pay";  // served by the host's own handlers

}  // namespace topup
