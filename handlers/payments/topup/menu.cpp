#include "host/modules/plugin.hpp"

#include <boost/json.hpp>

#include "handlers/payments/topup/dialogue.hpp"

namespace topup {
namespace bot = host::bot;

namespace {

// An option's callback data as text: a text unchanged, an integer as its digits.
std::string option_data(const boost::json::value& data) {
  return as_text(data);
}

bot::InlineKeyboardButton amount_button(const Profile& profile, const boost::json::value& entry) {
  const auto& option = entry.as_object();
  return {.text = std::string(option.at("text").as_string()),
          .callback_data = profile.amount_button_prefix + option_data(option.at("callback_data"))};
}

}  // namespace

host::awaitable<void> process_callback_pay(const Dialogue& d,
                                           const bot::CallbackQuery& callback_query,
                                           bot::FSMContext& state, host::Session session) {
  const auto& message = callback_query.message.value();
  const auto tg_id = message.chat.id;

  // The amount keyboard: the options two to a row, then the custom amount, then back.
  bot::InlineKeyboardBuilder builder;
  const auto& options = d.host.PAYMENT_OPTIONS.as_array();
  for (std::size_t i = 0; i < options.size(); i += 2) {
    if (i + 1 < options.size()) {
      builder.row(amount_button(d.profile, options[i]), amount_button(d.profile, options[i + 1]));
    } else {
      builder.row(amount_button(d.profile, options[i]));
    }
  }
  builder.row(bot::InlineKeyboardButton{.text = d.profile.custom_amount_caption,
                                        .callback_data = d.profile.custom_amount_trigger});
  builder.row(bot::InlineKeyboardButton{.text = d.profile.menu_back_caption,
                                        .callback_data = kHostMenuData});

  // Account bootstrap: a user who holds no keys gets an account record.
  const auto key_count = co_await d.host.get_key_count(tg_id);
  if (key_count == 0) {
    const bool exists = co_await d.host.check_connection_exists(tg_id);
    if (!exists) {
      co_await d.host.add_connection(tg_id, 0.0, 0, session);
    }
  }

  co_await message.answer(kMenuText, builder.as_markup());
  co_await state.set_state(d.states.choosing_amount);
}

}  // namespace topup
