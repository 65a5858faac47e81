#include "host/coordination/redis_coordination.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include "host/coordination/lease.hpp"
#include "host/coordination/leased_turns.hpp"
#include "host/redis/client.hpp"
#include "host/text/holder_name.hpp"

namespace host::coordination {
namespace {

constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
constexpr std::string_view kLeadKey = "topup:poller";

// An update's key holds its holder's name, which always has a "/", or "handled".
// KEYS[1] the chat's taken updates, KEYS[2] the update's key; ARGV[1] the update, ARGV[2] this
// host, ARGV[3] the lease in ms, ARGV[4] a day in ms. Returns 0 when the chat handled the update
// already, 1 when the turn is this host's (new, or its own again), 2 when a live host holds it
// (the same update delivered twice at once).
const redis::Script kTakeTurn(R"lua(
local record = redis.call('GET', KEYS[2])
if record == 'handled' then return 0 end
if record and record ~= ARGV[2] then return 2 end
redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[3])
redis.call('ZADD', KEYS[1], ARGV[1], ARGV[1])
redis.call('PEXPIRE', KEYS[1], ARGV[4])
return 1
)lua");

// KEYS[1] the chat's taken updates, KEYS[2] the update's key; ARGV[1] the update, ARGV[2] this
// host, ARGV[3] the lease in ms, ARGV[4] the prefix of the chat's update keys. Renews the turn;
// returns -1 when it is no longer this host's, 1 when no earlier update of the chat is held by a
// live host, 0 while one is. Earlier updates handled, or whose holders died, are dropped on the
// way.
const redis::Script kLookTurn(R"lua(
if redis.call('GET', KEYS[2]) ~= ARGV[2] then return -1 end
redis.call('PEXPIRE', KEYS[2], ARGV[3])
while true do
  local first = redis.call('ZRANGE', KEYS[1], 0, 0)[1]
  if first == nil or tonumber(first) >= tonumber(ARGV[1]) then return 1 end
  local record = redis.call('GET', ARGV[4] .. first)
  if record and record ~= 'handled' then return 0 end
  redis.call('ZREM', KEYS[1], first)
end
)lua");

// KEYS as for kTakeTurn; ARGV[1] the update, ARGV[2] this host, ARGV[3] how long it is
// remembered, in ms. Records the update as handled unless another host holds it (also when this
// host's take had no answer, or its lease lapsed and nobody took it over).
const redis::Script kEndTurn(R"lua(
local record = redis.call('GET', KEYS[2])
if record and record ~= ARGV[2] then return 0 end
redis.call('SET', KEYS[2], 'handled', 'PX', ARGV[3])
redis.call('ZREM', KEYS[1], ARGV[1])
return 1
)lua");

// KEYS[1] the lead; ARGV[1] this host, ARGV[2] the lease in ms. 1 while this host holds it.
const redis::Script kRenewLead(R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return 1
)lua");
const redis::Script kReleaseLead(R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 1
)lua");

std::string turns_key(std::int64_t chat_id) {
  return "topup:turns:" + std::to_string(chat_id);
}
std::string turn_prefix(std::int64_t chat_id) {
  return "topup:turn:" + std::to_string(chat_id) + ":";
}

class RedisTurnStore final : public TurnStore {
 public:
  RedisTurnStore(std::shared_ptr<redis::Client> client, std::string holder,
                 CoordinationOptions options)
      : client_(std::move(client)), holder_(std::move(holder)), options_(options) {}

  awaitable<Taken> take(std::int64_t chat_id, std::int64_t update_id) override {
    const auto taken =
        co_await client_->eval(kTakeTurn, 2, turns_key(chat_id), update_key(chat_id, update_id),
                               update_id, holder_, options_.turn_lease.count(), kDayMs);
    co_return taken.integer() == 0 ? Taken::handled
                                   : (taken.integer() == 1 ? Taken::taken : Taken::held);
  }

  awaitable<Standing> look(std::int64_t chat_id, std::int64_t update_id) override {
    const auto mine = co_await client_->eval(kLookTurn, 2, turns_key(chat_id),
                                             update_key(chat_id, update_id), update_id, holder_,
                                             options_.turn_lease.count(), turn_prefix(chat_id));
    co_return mine.integer() < 0 ? Standing::lost
                                 : (mine.integer() == 1 ? Standing::first : Standing::waiting);
  }

  awaitable<void> end(std::int64_t chat_id, std::int64_t update_id) override {
    co_await client_->eval(kEndTurn, 2, turns_key(chat_id), update_key(chat_id, update_id),
                           update_id, holder_, options_.remember_handled.count());
  }

 private:
  static std::string update_key(std::int64_t chat_id, std::int64_t update_id) {
    return turn_prefix(chat_id) + std::to_string(update_id);
  }

  std::shared_ptr<redis::Client> client_;
  std::string holder_;
  CoordinationOptions options_;
};

awaitable<bool> renew_lead(std::shared_ptr<redis::Client> client, std::string holder,
                           std::chrono::milliseconds lease) {
  const auto renewed = co_await client->eval(kRenewLead, 1, kLeadKey, holder, lease.count());
  co_return renewed.integer() == 1;
}

// The lead is a key that expires with its lease, on the server's clock; its holder renews it in
// the background and stops leading once its own view of the lease ends without a confirmed
// renewal (see Lease), before the key can expire on the server and another host can take it.
class RedisLeadership final : public Leadership {
 public:
  RedisLeadership(executor ex, std::shared_ptr<redis::Client> client, std::string holder,
                  CoordinationOptions options)
      : ex_(std::move(ex)),
        client_(std::move(client)),
        holder_(std::move(holder)),
        options_(options) {}

  awaitable<bool> try_lead() override {
    if (keeper_ && keeper_->lease().live()) {
      co_return true;
    }
    keeper_.reset();
    const auto sent = Lease::Clock::now();
    const auto set = co_await client_->command("SET", kLeadKey, holder_, "NX", "PX",
                                               options_.lead_lease.count());
    if (set.is_nil() && !co_await renew_lead(client_, holder_, options_.lead_lease)) {
      co_return false;
    }
    Lease lease(options_.lead_lease);
    lease.confirmed(sent);
    keeper_ = std::make_unique<LeaseKeeper>(
        ex_, lease, [client = client_, holder = holder_, length = options_.lead_lease] {
          return renew_lead(client, holder, length);
        });
    co_return true;
  }

  awaitable<void> lost() override {
    if (keeper_) {
      co_await keeper_->kept();
      keeper_.reset();
    }
  }

  awaitable<void> release() override {
    if (!keeper_) {
      co_return;
    }
    keeper_->release();  // a waiting lost() completes
    keeper_.reset();
    co_await client_->eval(kReleaseLead, 1, kLeadKey, holder_);
  }

 private:
  executor ex_;
  std::shared_ptr<redis::Client> client_;
  std::string holder_;
  CoordinationOptions options_;
  std::unique_ptr<LeaseKeeper> keeper_;
};

}  // namespace

awaitable<Coordination> open_redis_coordination(executor ex, std::string url, Logger& log,
                                                CoordinationOptions options) {
  try {
    auto client = std::make_shared<redis::Client>(ex, url, log);
    co_await client->command("PING");
    const auto holder = holder_name();
    Coordination coordination;
    coordination.turns = std::make_unique<LeasedTurns>(
        ex, std::make_shared<RedisTurnStore>(client, holder, options), options, log);
    coordination.leadership = std::make_unique<RedisLeadership>(ex, client, holder, options);
    co_return coordination;
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("coordination of the hosts on Redis: ") + error.what());
  }
}

}  // namespace host::coordination
