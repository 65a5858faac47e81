#pragma once
// The account store a setting names: "sqlite:<file>", or a PostgreSQL connection URI.
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "host/account_store/account_store.hpp"

namespace host {
class Logger;
}

namespace host::store {

// Opens the store `setting` names, with group commit or a transaction per write. A PostgreSQL store
// runs on `io`, and this runs `io` until that store is connected and its schema up to date: call
// it before anything else runs `io`. Throws std::runtime_error saying why the store cannot open.
std::unique_ptr<AccountStore> open_account_store(const std::string& setting, bool group_commit,
                                                 boost::asio::io_context& io, Logger& log);

}  // namespace host::store
