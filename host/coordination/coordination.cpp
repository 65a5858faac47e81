#include "host/coordination/coordination.hpp"

#include "host/coordination/pg_coordination.hpp"
#include "host/coordination/redis_coordination.hpp"

namespace host::coordination {

awaitable<Coordination> open_coordination(executor ex, std::string setting, Logger& log,
                                          CoordinationOptions options) {
  if (setting.starts_with("postgresql://") || setting.starts_with("postgres://")) {
    co_return co_await open_pg_coordination(std::move(ex), std::move(setting), log, options);
  }
  if (setting.starts_with("redis://")) {
    co_return co_await open_redis_coordination(std::move(ex), std::move(setting), log, options);
  }
  co_return Coordination{};
}

}  // namespace host::coordination
