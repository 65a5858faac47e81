#pragma once
// Finding the YooKassa payments whose notification never came: the API's list of succeeded
// payments against the store's credits.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/account_store/account_store.hpp"
#include "host/async.hpp"
#include "host/logger/logger.hpp"
#include "host/modules/host_names.hpp"
#include "host/text/time.hpp"

namespace host::yookassa {
class ApiClient;
}

namespace host::reconcile {

// The provider whose payments the host's YooKassa API client lists: the name of its table in the
// settings ([yookassa]) and the label its credits are kept under.
inline constexpr const char* kProvider = "yookassa";

struct PassOptions {
  std::string provider = kProvider;  // the label its credits are kept under
  UtcTime since;                     // payments created from then on
  bool apply = false;                // credit what is missing, or only report it
  std::size_t page_size = 100;       // payments a list call asks for (the API's most)
  SuccessMessage success_message;    // queued with each credit, as a notification's credit does
};

// A succeeded and paid payment of a user of the bot that the store has no credit for.
struct Missing {
  store::PaymentRecord payment;  // user, amount, provider and id, as a notification would credit it
  std::string created_at;        // as the API gave it
  bool credited = false;         // by this pass
};

struct PassReport {
  std::vector<Missing> missing;  // newest first, as listed
  std::size_t credited = 0;
  std::size_t listed = 0;  // succeeded payments the API listed
  // Payments of the bot's users left alone, each with the reason: a user or amount that does not
  // read, or a credit of the same key with another user or amount.
  std::vector<std::string> problems;
};

// Pages through the succeeded payments created since `options.since` and reports each one that is
// paid (the JSON true), names a user in its metadata (the bot's payments do; others of the shop
// are not its business) and has no credit in the store. With `apply` it credits them through
// credit_payment, the exactly-once path of the notifications, so that a notification that comes
// later credits nothing more; it logs each credit. Throws what the API or the store throws.
awaitable<PassReport> reconcile_yookassa(yookassa::ApiClient& api, store::AccountStore& store,
                                         PassOptions options, Logger& log);

}  // namespace host::reconcile
