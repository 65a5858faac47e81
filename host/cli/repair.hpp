#pragma once
// The operator's repairs: crediting by hand, and finding the payments whose notification never
// came.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "host/config/settings.hpp"
#include "host/logger/logger.hpp"

namespace host::cli {

struct ManualCredit {
  std::string provider;    // a name a loaded module's provider record publishes
  std::string payment_id;  // the provider's own id of the payment
  std::int64_t user = 0;   // the Telegram user credited
  std::string amount;      // roubles as typed: "150" or "150.50"
  std::string reason;      // kept with the payment
};

// Credits the payment through the exactly-once path of the notifications and queues the user's
// message, which the running bot sends (or the next one to start). Writes the outcome to `out`
// and returns the exit status: 0 credited, or credited before to the same user with the same
// amount (nothing changes). Throws UsageError for arguments that are refused, and what the
// store throws, a CreditConflict among it.
int credit_by_hand(Settings settings, const Environment& env, Logger& log, ManualCredit credit,
                   std::ostream& out);

// topup-bot reconcile: the paid payments created since `since` that the store lacks, written
// to `out` (and, with `apply`, credited as credit_by_hand credits), then the payments left alone
// with the reason. Returns the exit status, 0. Throws UsageError for arguments that are
// refused, and what the API or the store throws.
int reconcile(Settings settings, const Environment& env, Logger& log, const std::string& provider,
              const std::string& since, bool apply, std::ostream& out);

}  // namespace host::cli
