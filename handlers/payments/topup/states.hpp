#pragma once
#include <string>

#include "host/bot_framework/state.hpp"

namespace topup {

// The dialogue states of one provider's top-up, declared in this order.
struct ReplenishBalanceState {
  host::bot::StatesGroup group{"ReplenishBalanceState"};
  host::bot::State choosing_amount;
  host::bot::State waiting_for_payment_confirmation;
  host::bot::State entering_custom_amount;

  // `suffix` names the provider: choosing_amount_<suffix>, ...
  explicit ReplenishBalanceState(const std::string& suffix)
      : choosing_amount(group.declare("choosing_amount_" + suffix)),
        waiting_for_payment_confirmation(
            group.declare("waiting_for_payment_confirmation_" + suffix)),
        entering_custom_amount(group.declare("entering_custom_amount_" + suffix)) {}
};

}  // namespace topup
