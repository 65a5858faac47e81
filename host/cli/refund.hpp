#pragma once
// The operator's refund of a credited payment.
#include <iosfwd>
#include <string>

#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"

namespace host::cli {

struct ManualRefund {
  std::string provider;    // a name a loaded module's provider record publishes
  std::string payment_id;  // the provider's own id of the credited payment
  std::string reason;      // kept with the refund
  bool yes = false;        // refund also when it takes the balance below zero
};

// Gives the credited payment back through its provider and takes it from the user's balance, once
// (the provider's refund operation does both; the user's message is queued for the running bot to
// send). A payment refunded before changes nothing. Writes the outcome to `out` and returns the
// exit status, 0. Throws std::invalid_argument for input that is refused: a provider that takes no
// refunds, a payment never credited, and a refund that would take the balance below zero without
// `yes`; and what the provider or the store throws.
int refund_by_hand(Settings settings, const Environment& env, Logger& log, ManualRefund refund,
                   std::ostream& out);

}  // namespace host::cli
