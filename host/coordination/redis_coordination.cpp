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
// Whether no earlier update of the chat is held by a live host: `turns` the chat's taken updates,
// `prefix` that of its update keys. Earlier updates handled, or whose holders died, are dropped on
// the way.
constexpr std::string_view kNoEarlierLive = R"lua(
local function no_earlier_live(turns, update, prefix)
  while true do
    local first = redis.call('ZRANGE', turns, 0, 0)[1]
    if first == nil or tonumber(first) >= tonumber(update) then return true end
    local record = redis.call('GET', prefix .. first)
    if record and record ~= 'handled' then return false end
    redis.call('ZREM', turns, first)
  end
end
)lua";

redis::Script with_no_earlier_live(std::string_view body) {
  return redis::Script(std::string(kNoEarlierLive) + std::string(body));
}

// KEYS[1] the chat's taken updates, KEYS[2] the update's key; ARGV[1] the update, ARGV[2] this
// host, ARGV[3] the lease in ms, ARGV[4] a day in ms, ARGV[5] the prefix of the chat's update
// keys. Returns 0 when the chat handled the update already, 1 when the turn is this host's (new,
// or its own again) and an earlier update is held, 3 when it is and none is, 2 when a live host
// holds it (the same update delivered twice at once).
const redis::Script kTakeTurn = with_no_earlier_live(R"lua(
local record = redis.call('GET', KEYS[2])
if record == 'handled' then return 0 end
if record and record ~= ARGV[2] then return 2 end
redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[3])
redis.call('ZADD', KEYS[1], ARGV[1], ARGV[1])
redis.call('PEXPIRE', KEYS[1], ARGV[4])
if no_earlier_live(KEYS[1], ARGV[1], ARGV[5]) then return 3 end
return 1
)lua");

// KEYS[1] the chat's taken updates, KEYS[2] the update's key; ARGV[1] the update, ARGV[2] this
// host, ARGV[3] the lease in ms, ARGV[4] the prefix of the chat's update keys. Renews the turn;
// returns -1 when it is no longer this host's, 1 when no earlier update of the chat is held by a
// live host, 0 while one is.
const redis::Script kLookTurn = with_no_earlier_live(R"lua(
if redis.call('GET', KEYS[2]) ~= ARGV[2] then return -1 end
redis.call('PEXPIRE', KEYS[2], ARGV[3])
if no_earlier_live(KEYS[1], ARGV[1], ARGV[4]) then return 1 end
return 0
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

// KEYS[1] the set of hosts' names, KEYS[2] this host's key; ARGV[1] this host, ARGV[2] the lease
// in ms, ARGV[3] the prefix of the hosts' keys. Announces this host (its key, which expires with
// the lease) and returns how many hosts are live, this one included; the names of hosts whose
// keys expired are dropped on the way.
const redis::Script kAnnounceHost(R"lua(
redis.call('SET', KEYS[2], '1', 'PX', ARGV[2])
redis.call('SADD', KEYS[1], ARGV[1])
local live = 0
for _, holder in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if redis.call('EXISTS', ARGV[3] .. holder) == 1 then
    live = live + 1
  else
    redis.call('SREM', KEYS[1], holder)
  end
end
return live
)lua");
constexpr std::string_view kHostsKey = "topup:hosts";
constexpr std::string_view kHostPrefix = "topup:host:";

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
    const auto taken = co_await client_->eval(
        kTakeTurn, 2, turns_key(chat_id), update_key(chat_id, update_id), update_id, holder_,
        options_.turn_lease.count(), kDayMs, turn_prefix(chat_id));
    switch (taken.integer()) {
      case 0:
        co_return Taken::handled;
      case 1:
        co_return Taken::taken;
      case 3:
        co_return Taken::first;
      default:
        co_return Taken::held;
    }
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

class RedisPresenceStore final : public PresenceStore {
 public:
  RedisPresenceStore(std::shared_ptr<redis::Client> client, std::string holder)
      : client_(std::move(client)), holder_(std::move(holder)) {}

  awaitable<std::int64_t> announce(std::chrono::milliseconds lease) override {
    const auto live =
        co_await client_->eval(kAnnounceHost, 2, kHostsKey, std::string(kHostPrefix) + holder_,
                               holder_, lease.count(), kHostPrefix);
    co_return live.integer();
  }

 private:
  std::shared_ptr<redis::Client> client_;
  std::string holder_;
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
    auto presence = co_await Presence::announce(
        ex, std::make_shared<RedisPresenceStore>(client, holder), options.presence_lease);
    Coordination coordination;
    coordination.turns =
        std::make_unique<LeasedTurns>(ex, std::make_shared<RedisTurnStore>(client, holder, options),
                                      std::move(presence), options, log);
    coordination.leadership = std::make_unique<RedisLeadership>(ex, client, holder, options);
    co_return coordination;
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("coordination of the hosts on Redis: ") + error.what());
  }
}

}  // namespace host::coordination
