#include "host/account_store/open_store.hpp"

#include <exception>
#include <string_view>

#include <boost/asio/co_spawn.hpp>

#include "host/account_store/pg_store.hpp"
#include "host/account_store/sqlite_store.hpp"

namespace host::store {

std::unique_ptr<AccountStore> open_account_store(const std::string& setting, bool group_commit,
                                                 boost::asio::io_context& io, Logger& log) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (setting.starts_with(kSqlite)) {
    return SqliteStore::open(setting.substr(kSqlite.size()),
                             SqliteOptions{.group_commit = group_commit});
  }
  std::unique_ptr<AccountStore> store;
  std::exception_ptr failure;
  // The store's connections stay on `io`, so the loop never runs out of work: it is stopped once
  // the store is open, and can run again.
  boost::asio::co_spawn(io, PgStore::open(setting, log, {.group_commit = group_commit}),
                        [&](std::exception_ptr error, std::unique_ptr<PgStore> opened) {
                          failure = error;
                          store = std::move(opened);
                          io.stop();
                        });
  io.restart();
  io.run();
  io.restart();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return store;
}

}  // namespace host::store
