#pragma once
// The account store a setting names: "sqlite:<file>", or a PostgreSQL connection URI.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "host/account_store/account_store.hpp"
#include "host/store_limits.hpp"

namespace host {
class Logger;
}

namespace host::store {

struct StoreOptions {
  bool group_commit = true;  // writes arriving together share one transaction
  CommitObserver on_commit;
  StoreLimits limits;  // a store on a server: each operation's
  // `upgrade` is for the process that serves the store (`run`, `sandbox`) and for `migrate`: an
  // SQLite file is then locked against a second one of them and `restore` while it is open.
  StoreAccess access = StoreAccess::upgrade;
  StoreOwner owner = StoreOwner::any;
  // Told of each schema step applied on open.
  std::function<void(int from, int to)> on_upgrade;
};

// Opens the store `setting` names. It lets go of no outbox message an earlier run held: the
// process that sends calls release_claims() itself, and a command beside a running bot never does.
// A PostgreSQL store runs on `io`, and this runs `io` until that store is connected and its schema
// up to date: call it before anything else runs `io`. Throws std::runtime_error saying why the
// store cannot open.
std::unique_ptr<AccountStore> open_account_store(const std::string& setting, StoreOptions options,
                                                 boost::asio::io_context& io, Logger& log);

}  // namespace host::store
