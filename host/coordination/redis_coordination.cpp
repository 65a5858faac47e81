#include "host/coordination/redis_coordination.hpp"

#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/coordination/leased_turns.hpp"
#include "host/redis/client.hpp"
#include "host/text/holder_name.hpp"

namespace host::coordination {
namespace {

namespace asio = boost::asio;

constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
constexpr std::string_view kLeadKey = "topup:poller";

// KEYS[1] the chat's turns, KEYS[2] this update's turn, KEYS[3] the chat's last handled update;
// ARGV[1] the update, ARGV[2] this host, ARGV[3] the lease in ms, ARGV[4] a day in ms. Returns 0
// when the chat handled the update (or a later one) already, 1 when the turn is this host's, 2
// when a live host holds it (the same update delivered twice at once).
const redis::Script kTakeTurn(R"lua(
local handled = redis.call('GET', KEYS[3])
if handled and tonumber(handled) >= tonumber(ARGV[1]) then return 0 end
if not redis.call('SET', KEYS[2], ARGV[2], 'NX', 'PX', ARGV[3]) then return 2 end
redis.call('ZADD', KEYS[1], ARGV[1], ARGV[1])
redis.call('PEXPIRE', KEYS[1], ARGV[4])
return 1
)lua");

// KEYS[1] the chat's turns, KEYS[2] this update's turn; ARGV[1] the update, ARGV[2] this host,
// ARGV[3] the lease in ms, ARGV[4] the prefix of the chat's turn keys. Renews the turn; returns -1
// when it is no longer this host's, 1 when no earlier update of the chat is held by a live host,
// 0 while one is. Earlier updates whose holders died are dropped on the way.
const redis::Script kMyTurn(R"lua(
if redis.call('GET', KEYS[2]) ~= ARGV[2] then return -1 end
redis.call('PEXPIRE', KEYS[2], ARGV[3])
while true do
  local first = redis.call('ZRANGE', KEYS[1], 0, 0)[1]
  if first == nil or tonumber(first) >= tonumber(ARGV[1]) then return 1 end
  if redis.call('EXISTS', ARGV[4] .. first) == 1 then return 0 end
  redis.call('ZREM', KEYS[1], first)
end
)lua");

// KEYS as for kTakeTurn; ARGV[1] the update, ARGV[2] this host, ARGV[3] a day in seconds.
const redis::Script kEndTurn(R"lua(
if redis.call('GET', KEYS[2]) == ARGV[2] then redis.call('DEL', KEYS[2]) end
redis.call('ZREM', KEYS[1], ARGV[1])
local handled = redis.call('GET', KEYS[3])
if not handled or tonumber(handled) < tonumber(ARGV[1]) then
  redis.call('SET', KEYS[3], ARGV[1], 'EX', ARGV[3])
else
  redis.call('EXPIRE', KEYS[3], ARGV[3])
end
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
std::string handled_key(std::int64_t chat_id) {
  return "topup:handled:" + std::to_string(chat_id);
}

class RedisTurns final : public LeasedTurns {
 public:
  RedisTurns(std::shared_ptr<redis::Client> client, std::string holder, CoordinationOptions options)
      : LeasedTurns(options), client_(std::move(client)), holder_(std::move(holder)) {}

  awaitable<void> end(std::int64_t chat_id, std::int64_t update_id) override {
    co_await client_->eval(kEndTurn, 3, turns_key(chat_id),
                           turn_prefix(chat_id) + std::to_string(update_id), handled_key(chat_id),
                           update_id, holder_, kDayMs / 1000);
  }

 private:
  awaitable<Taken> take(std::int64_t chat_id, std::int64_t update_id) override {
    const auto taken = co_await client_->eval(
        kTakeTurn, 3, turns_key(chat_id), turn_prefix(chat_id) + std::to_string(update_id),
        handled_key(chat_id), update_id, holder_, options_.turn_lease.count(), kDayMs);
    co_return taken.integer() == 0 ? Taken::handled
                                   : (taken.integer() == 1 ? Taken::taken : Taken::held);
  }

  awaitable<Standing> look(std::int64_t chat_id, std::int64_t update_id) override {
    const auto mine = co_await client_->eval(
        kMyTurn, 2, turns_key(chat_id), turn_prefix(chat_id) + std::to_string(update_id), update_id,
        holder_, options_.turn_lease.count(), turn_prefix(chat_id));
    co_return mine.integer() < 0 ? Standing::lost
                                 : (mine.integer() == 1 ? Standing::first : Standing::waiting);
  }

  std::shared_ptr<redis::Client> client_;
  std::string holder_;
};

// The lead is a key with a time to live that its holder renews at a third of it; a host that
// dies, or cannot reach Redis for longer than the lease, loses it.
class RedisLeadership final : public Leadership {
 public:
  RedisLeadership(executor ex, std::shared_ptr<redis::Client> client, std::string holder,
                  CoordinationOptions options)
      : client_(std::move(client)),
        holder_(std::move(holder)),
        options_(options),
        renewal_(std::move(ex)) {}

  awaitable<bool> try_lead() override {
    const auto set = co_await client_->command("SET", kLeadKey, holder_, "NX", "PX",
                                               options_.lead_lease.count());
    if (!set.is_nil()) {
      leading_ = true;
    } else {
      const auto renewed =
          co_await client_->eval(kRenewLead, 1, kLeadKey, holder_, options_.lead_lease.count());
      leading_ = renewed.integer() == 1;
    }
    co_return leading_;
  }

  awaitable<void> lost() override {
    auto last_renewal = std::chrono::steady_clock::now();
    while (leading_) {
      renewal_.expires_after(options_.lead_lease / 3);
      co_await renewal_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!leading_) {
        break;  // released
      }
      try {
        const auto renewed =
            co_await client_->eval(kRenewLead, 1, kLeadKey, holder_, options_.lead_lease.count());
        if (renewed.integer() != 1) {
          leading_ = false;  // another host holds it: this one was too slow
          break;
        }
        last_renewal = std::chrono::steady_clock::now();
      } catch (const std::exception&) {
        // Kept while the lease may still run: another host takes it only once it ends.
        if (std::chrono::steady_clock::now() - last_renewal >= options_.lead_lease) {
          leading_ = false;
        }
      }
    }
  }

  awaitable<void> release() override {
    if (!leading_) {
      co_return;
    }
    leading_ = false;
    renewal_.cancel();
    co_await client_->eval(kReleaseLead, 1, kLeadKey, holder_);
  }

 private:
  std::shared_ptr<redis::Client> client_;
  std::string holder_;
  CoordinationOptions options_;
  asio::steady_timer renewal_;
  bool leading_ = false;
};

}  // namespace

awaitable<Coordination> open_redis_coordination(executor ex, std::string url, Logger& log,
                                                CoordinationOptions options) {
  try {
    auto client = std::make_shared<redis::Client>(ex, url, log);
    co_await client->command("PING");
    const auto holder = holder_name();
    Coordination coordination;
    coordination.turns = std::make_unique<RedisTurns>(client, holder, options);
    coordination.leadership = std::make_unique<RedisLeadership>(ex, client, holder, options);
    co_return coordination;
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("coordination of the hosts on Redis: ") + error.what());
  }
}

}  // namespace host::coordination
