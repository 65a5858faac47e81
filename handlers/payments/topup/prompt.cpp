/*
 * Answers the custom-amount button with a prompt and a single back button, then puts the dialogue
 * into its amount-entry state.
 */
#include "host/modules/plugin.hpp"

#include "handlers/payments/topup/dialogue.hpp"

namespace topup {
namespace bot = host::bot;

host::awaitable<void> process_enter_custom_amount(const Dialogue& d,
                                                  const bot::CallbackQuery& callback_query,
                                                  bot::FSMContext& state) {
  // Back leads to this provider's menu again.
  bot::InlineKeyboardBuilder builder;
  builder.row(bot::InlineKeyboardButton{.text = d.profile.prompt_back_caption,
                                        .callback_data = d.profile.menu_trigger});

  // value() throws when the callback carries no message; any exception here leaves the dialogue
  // state as it was.
  co_await callback_query.message.value().answer(kPromptText, builder.as_markup());
  co_await state.set_state(d.states.entering_custom_amount);
}

}  // namespace topup
