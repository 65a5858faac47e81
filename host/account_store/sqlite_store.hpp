#pragma once
// The account store kept in an SQLite file.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/account_store/account_store.hpp"

namespace host::store {

class FileLock;

namespace sqlite {
class Checkpointer;
class Database;
class Writer;
struct Queries;
struct Reader;
}  // namespace sqlite

struct SqliteOptions {
  // Runs every write queued at the same moment in one transaction (one fsync for all of them),
  // each in its own savepoint so that one failing write does not take the others with it.
  bool group_commit = true;
  // How long an operation waits for a lock held by another connection before it fails.
  std::chrono::milliseconds busy_timeout{5000};
  // The most writes one group commit takes.
  std::size_t max_batch = 256;
  // The page size of a new database file; an existing file keeps its own. A credit changes one
  // small row of an account and one index entry, each on its own page, and a commit writes every
  // changed page whole into the log and syncs it: with 1 KiB pages that is a quarter of the bytes
  // of SQLite's 4 KiB default to write and to sync.
  int page_size = 1024;
  // Bytes of write-ahead log at which it is copied back into the database file. SQLite's own
  // default, 1,000 pages, copies the same account and index pages back over and over under a
  // stream of credits.
  std::size_t checkpoint_log_bytes = 64 << 20;
  CommitObserver on_commit;
  // Lets go, on open, of the outbox messages a sender held: right for the process that sends
  // them, after a restart. A command that opens the file beside a running bot (a look-up, a
  // manual credit) must leave them held, or the bot would claim and send them a second time.
  bool release_claims = true;
  // What the store may do with the file. A file must exist unless the store may upgrade it.
  StoreAccess access = StoreAccess::upgrade;
  // Told of each schema step applied on open.
  std::function<void(int from, int to)> on_upgrade;
  // Keeps the file locked while the store is open (see FileLock), for the one process that
  // serves it: a second one, `migrate` or `restore` then refuses it.
  bool lock = false;
  StoreOwner owner = StoreOwner::any;
};

// Writes go to one connection, owned by one writer thread that runs them in turn; reads run on a
// connection of their own on the caller's thread. Callers await the operations from any executor
// and resume on it. The file is created, or its schema brought up to date, on open; the outbox
// messages a sender held when the process stopped are let go then, since one process uses the
// file (unless the options say otherwise). Money is kept as integer kopecks.
class SqliteStore final : public AccountStore {
 public:
  // Throws std::runtime_error when the file cannot be opened, is not an SQLite database, has a
  // schema newer than this build knows (or older, unless the options let it upgrade), is
  // locked, or belongs to the sandbox while the options say the bot.
  static std::unique_ptr<SqliteStore> open(std::string path, SqliteOptions options = {});
  explicit SqliteStore(std::string path, SqliteOptions options = {});
  // Finishes the queued operations, then closes the database.
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  awaitable<std::int64_t> get_key_count(std::int64_t tg_id) override;
  awaitable<bool> check_connection_exists(std::int64_t tg_id) override;
  // `session` is not used by this store.
  awaitable<void> add_connection(std::int64_t tg_id, double balance, int trial,
                                 Session session) override;
  awaitable<void> add_payment(std::int64_t user_id, double amount, std::string provider,
                              std::string provider_payment_id) override;
  awaitable<void> update_balance(std::int64_t user_id, double amount) override;
  awaitable<bool> credit_payment(PaymentRecord payment) override;
  // Holds are timed by this machine's clock: the file is one process's.
  awaitable<std::vector<OutboxMessage>> claim_messages(std::size_t limit,
                                                       std::chrono::milliseconds hold) override;
  awaitable<std::vector<std::int64_t>> extend_claims(std::vector<std::int64_t> ids,
                                                     std::chrono::milliseconds hold) override;
  awaitable<void> mark_sent(std::vector<std::int64_t> ids, std::int64_t now_ms) override;
  awaitable<void> mark_failed(std::int64_t id, std::string reason, std::int64_t now_ms) override;
  awaitable<void> retry_message(std::int64_t id, std::string error) override;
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

  // What release_claims does on open, for a store opened without it: the process that is about
  // to send the outbox's messages calls it once, before it starts.
  void release_claims() override;

 private:
  template <class Read>
  auto read(std::string_view operation, Read read);

  // Destroyed in reverse: the writer stops before the checkpointer and the statements it uses,
  // and they before the connection.
  std::string path_;
  std::chrono::milliseconds busy_timeout_;
  std::unique_ptr<FileLock> lock_;  // let go after every connection is closed
  std::unique_ptr<sqlite::Database> db_;
  std::unique_ptr<sqlite::Queries> queries_;
  std::unique_ptr<sqlite::Reader> reader_;
  std::unique_ptr<sqlite::Checkpointer> checkpointer_;
  std::unique_ptr<sqlite::Writer> writer_;
};

}  // namespace host::store
