#pragma once
// The account store on a PostgreSQL server, which several hosts may share.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/account_store/account_store.hpp"
#include "host/store_limits.hpp"

namespace host {
class Logger;
}
namespace host::postgres {
class Pool;
struct Query;
struct Result;
}  // namespace host::postgres

namespace host::store {

struct PgStoreOptions {
  // Connections of the store's own pool; each keeps many operations in flight at once. With
  // group commit each connection has one group committing at a time, run by one server process:
  // measured at 64 callers, 1 connection credited 35,000 payments a second, 2 51,000, 4 65,000
  // and 8 76,000 (pg_store_bench).
  std::size_t connections = 4;
  // The operations submitted while a connection's previous group commits share one transaction:
  // one commit, and one log flush, for all of them. An operation that fails takes its group's
  // transaction down, and the store runs the others again. Off: each is a transaction of its own.
  bool group_commit = true;
  // Each operation's deadline (retries included), the connections' and how many may wait.
  StoreLimits limits;
  // Told of each transaction the server committed that wrote; called on the store's executor.
  CommitObserver on_commit;
  // Whether open() brings an older schema up to date or refuses it (read and write are alike
  // here: neither changes the schema).
  StoreAccess access = StoreAccess::upgrade;
  // Told of each schema step open() applied.
  std::function<void(int from, int to)> on_upgrade;
};

// Balances, payments, keys and the outbox in one PostgreSQL database. A payment is credited once
// across every host that shares the database: the unique (provider, provider_payment_id) and the
// insert-or-nothing on it decide, in the one transaction that also adds to the balance and queues
// the user's message. The outbox is drained by all hosts together; each message is claimed by one
// store at a time, for as long as its hold, and a chat's later message is not claimed while an
// earlier one is another store's. Money is kept as integer kopecks.
//
// An operation that outlasts its deadline, or that the pool has no room for, or that finds the
// server unreachable, fails with host::Unavailable: it may succeed later (a webhook answers 503).
//
// The store runs on the executor it was opened on, whose io_context one thread runs (the
// connections have no strand of their own). Callers await the operations from any executor: a
// caller elsewhere (the message sender's thread) is handed over to the store's executor and
// resumes on its own.
class PgStore final : public AccountStore {
  struct Opening;  // only open() makes a store

 public:
  // Connects to `uri` (a libpq connection URI; the password may come from it, PGPASSWORD, a
  // password file or a service file, and is never logged) on the caller's executor and brings the
  // schema up to date (unless the options say otherwise). Throws std::runtime_error saying why
  // when the server cannot be reached, the URI cannot be read, or the schema is newer than this
  // build knows (or older, and may not be upgraded).
  static awaitable<std::unique_ptr<PgStore>> open(std::string uri, Logger& log,
                                                  PgStoreOptions options = {});
  PgStore(const Opening&, executor ex, const std::string& uri, Logger& log,
          const PgStoreOptions& options);
  // Closes the connections; operations still in flight fail.
  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  awaitable<std::int64_t> get_key_count(std::int64_t tg_id) override;
  awaitable<bool> check_connection_exists(std::int64_t tg_id) override;
  // `session` is not used by this store.
  awaitable<void> add_connection(std::int64_t tg_id, double balance, int trial,
                                 Session session) override;
  awaitable<void> add_payment(std::int64_t user_id, double amount, std::string provider,
                              std::string provider_payment_id) override;
  awaitable<void> update_balance(std::int64_t user_id, double amount) override;
  awaitable<bool> credit_payment(PaymentRecord payment) override;
  // Holds are timed by the server's now(), which every host shares.
  awaitable<std::vector<OutboxMessage>> claim_messages(std::size_t limit,
                                                       std::chrono::milliseconds hold) override;
  // Only the holds this store still has: one that ended and that another store took stays theirs.
  awaitable<std::vector<std::int64_t>> extend_claims(std::vector<std::int64_t> ids,
                                                     std::chrono::milliseconds hold) override;
  awaitable<void> mark_sent(std::vector<std::int64_t> ids, std::int64_t now_ms) override;
  awaitable<void> mark_failed(std::int64_t id, std::string reason, std::int64_t now_ms) override;
  awaitable<void> retry_message(std::int64_t id, std::string error) override;
  // Nothing to let go: each store marks its holds as its own, so a new store cannot tell an
  // earlier run's from another host's; those end with their hold.
  void release_claims() override {}
  awaitable<std::int64_t> prune_sent(std::int64_t before_ms) override;
  awaitable<OutboxStats> outbox_stats() override;
  awaitable<OutboxBacklog> outbox_backlog() override;
  awaitable<std::optional<double>> get_balance(std::int64_t tg_id) override;
  awaitable<std::optional<Account>> get_account(std::int64_t tg_id) override;
  awaitable<std::optional<StoredPayment>> find_payment(std::string provider,
                                                       std::string provider_payment_id) override;
  awaitable<RefundResult> refund_payment(RefundRecord refund) override;
  awaitable<std::optional<StoredRefund>> find_refund(std::string provider,
                                                     std::string provider_payment_id) override;

  // What this store's claims are marked with in the outbox: its host, process and a random part.
  const std::string& holder() const { return holder_; }

 private:
  // Runs `work` on the store's executor and resumes the caller on its own.
  template <class T>
  awaitable<T> on_store(awaitable<T> work);
  using Deadline = std::chrono::steady_clock::time_point;
  // When an operation called now must be answered by.
  Deadline deadline() const;
  // One statement, run again while the client reports it was not committed and the deadline has
  // not passed.
  awaitable<postgres::Result> run(std::string_view operation, postgres::Query query,
                                  Deadline deadline);
  awaitable<postgres::Result> run(std::string_view operation, postgres::Query query);

  awaitable<bool> credit_here(PaymentRecord payment, std::int64_t kopecks, std::int64_t now_ms);
  awaitable<std::vector<OutboxMessage>> claim_here(std::size_t limit,
                                                   std::chrono::milliseconds hold);
  awaitable<std::vector<std::int64_t>> extend_here(std::vector<std::int64_t> ids,
                                                   std::chrono::milliseconds hold);
  awaitable<std::optional<Account>> account_here(std::int64_t tg_id);
  awaitable<OutboxStats> stats_here();
  awaitable<OutboxBacklog> backlog_here();
  awaitable<std::int64_t> prune_here(std::int64_t before_ms);
  awaitable<std::int64_t> count_here(std::string_view operation, postgres::Query query);
  awaitable<void> write_here(std::string_view operation, postgres::Query query);

  executor ex_;
  std::chrono::milliseconds call_timeout_;
  std::string holder_;
  std::unique_ptr<postgres::Pool> pool_;
};

}  // namespace host::store
