#include "host/cli/account.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "host/account_store/open_store.hpp"
#include "host/text/convert.hpp"

namespace host::cli {
namespace json = boost::json;

std::optional<std::string> account_json(const Settings& settings, Logger& log, std::int64_t tg_id) {
  boost::asio::io_context io;
  auto store =
      store::open_account_store(settings.store.accounts, settings.store.group_commit, io, log);
  std::optional<store::Account> account;
  std::exception_ptr failure;
  // Stopped by hand: a PostgreSQL store's connections keep the loop busy.
  boost::asio::co_spawn(io, store->get_account(tg_id),
                        [&](std::exception_ptr e, std::optional<store::Account> a) {
                          failure = e;
                          account = std::move(a);
                          io.stop();
                        });
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (!account) {
    return std::nullopt;
  }
  // Written by hand so that amounts read as a person expects (800.0), not as 8E2.
  std::string out = "{\"tg_id\": " + std::to_string(account->tg_id) +
                    ", \"balance\": " + render_float(account->balance) + ", \"payments\": [";
  for (std::size_t i = 0; i < account->payments.size(); ++i) {
    const auto& p = account->payments[i];
    out += (i ? ", " : "") + std::string("{\"amount\": ") + render_float(p.amount) +
           ", \"provider\": " + json::serialize(json::string(p.provider)) +
           ", \"provider_payment_id\": " + json::serialize(json::string(p.provider_payment_id)) +
           ", \"time\": " + json::serialize(json::string(p.created_at)) + "}";
  }
  return out + "]}";
}

}  // namespace host::cli
