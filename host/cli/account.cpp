#include "host/cli/account.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "host/account_store/open_store.hpp"
#include "host/run_to_completion.hpp"
#include "host/text/convert.hpp"

namespace host::cli {
namespace json = boost::json;

std::optional<std::string> account_json(const Settings& settings, Logger& log, std::int64_t tg_id) {
  boost::asio::io_context io;
  // Beside a running bot: the messages its sender holds stay its own.
  auto store = store::open_account_store(settings.store.accounts,
                                         {.group_commit = settings.store.group_commit,
                                          .limits = settings.store.limits,
                                          .access = store::StoreAccess::read},
                                         io, log);
  const auto account = run_to_completion(io, store->get_account(tg_id));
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
           ", \"time\": " + json::serialize(json::string(p.created_at)) +
           (p.reason ? ", \"reason\": " + json::serialize(json::string(*p.reason)) : "") + "}";
  }
  return out + "]}";
}

}  // namespace host::cli
