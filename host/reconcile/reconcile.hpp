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
#include "host/modules/module_object.hpp"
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

// Pages through the succeeded payments created since `options.since` (listed: the succeeded
// payments, newest first) and reports each one that is paid (the JSON true), names a user in its
// metadata (the bot's payments do; others of the shop are not its business) and has no credit in
// the store. With `apply` it credits them through credit_payment, the exactly-once path of the
// notifications, so that a notification that comes later credits nothing more; it logs each credit.
// A problem is a user or amount that does not read, or a credit of the same key with another user
// or amount. Throws what the API or the store throws.
awaitable<ReconcileReport> reconcile_yookassa(yookassa::ApiClient& api, store::AccountStore& store,
                                              PassOptions options, Logger& log);

}  // namespace host::reconcile
