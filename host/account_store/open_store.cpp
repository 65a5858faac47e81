#include "host/account_store/open_store.hpp"

#include <string_view>

#include "host/account_store/pg_store.hpp"
#include "host/account_store/sqlite_store.hpp"
#include "host/run_to_completion.hpp"

namespace host::store {

std::unique_ptr<AccountStore> open_account_store(const std::string& setting, StoreOptions options,
                                                 boost::asio::io_context& io, Logger& log) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (setting.starts_with(kSqlite)) {
    return SqliteStore::open(setting.substr(kSqlite.size()),
                             SqliteOptions{.group_commit = options.group_commit,
                                           .on_commit = std::move(options.on_commit),
                                           .release_claims = false,
                                           .access = options.access,
                                           .on_upgrade = std::move(options.on_upgrade),
                                           .lock = options.access == StoreAccess::upgrade,
                                           .owner = options.owner});
  }
  return run_to_completion(io, PgStore::open(setting, log,
                                             {.group_commit = options.group_commit,
                                              .limits = options.limits,
                                              .on_commit = std::move(options.on_commit),
                                              .access = options.access,
                                              .on_upgrade = std::move(options.on_upgrade)}));
}

}  // namespace host::store
