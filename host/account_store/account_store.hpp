#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/session.hpp"

namespace host::store {

// A payment as a provider reported it: the key of its credit is (provider, provider_payment_id).
struct PaymentRecord {
  std::int64_t user_id = 0;
  double amount = 0;  // roubles, as the provider gave them
  std::string provider;
  std::string provider_payment_id;
  // What the user is told once it is credited: queued in the outbox in the credit's own
  // transaction, so the credit and the message to send commit together or not at all.
  std::optional<std::string> success_message;
  // Why the operator credited it by hand; kept with the payment. None for a provider's report.
  std::optional<std::string> reason;
};

// A credited payment given back to its user: the payment's key, why, and what the user is told.
// The refund takes back the whole amount the payment was credited with.
struct RefundRecord {
  std::string provider;
  std::string provider_payment_id;
  std::optional<std::string> reason;
  // Queued in the outbox in the refund's own transaction, as a credit's message is.
  std::optional<std::string> message;
};

// How a refund of a payment key ended: debited now, refunded before (nothing more is debited), or
// no payment of that key was ever credited (nothing to debit).
enum class RefundOutcome { refunded, duplicate, unknown };

struct RefundResult {
  RefundOutcome outcome = RefundOutcome::unknown;
  std::int64_t user_id = 0;       // the payment's user; 0 for an unknown one
  double amount = 0;              // roubles debited, now or before
  std::optional<double> balance;  // the user's balance after the debit; set when refunded now
};

struct StoredRefund {
  std::int64_t user_id = 0;
  double amount = 0;  // roubles debited
  std::optional<std::string> reason;
  std::string created_at;  // ISO 8601, UTC
};

// A message to a user, waiting in the outbox until Telegram has taken it.
struct OutboxMessage {
  std::int64_t id = 0;  // the order of creation
  std::int64_t chat_id = 0;
  std::string text;
  int attempts = 0;             // tries that failed so far
  std::int64_t created_ms = 0;  // Unix milliseconds
};

// What waits in the outbox, read off the index of the waiting messages alone.
struct OutboxBacklog {
  std::int64_t pending = 0;
  std::optional<std::int64_t> oldest_pending_ms;  // created, Unix milliseconds
};

struct OutboxStats {
  std::int64_t pending = 0;
  std::optional<std::int64_t> oldest_pending_ms;  // created, Unix milliseconds
  std::int64_t sent = 0;                          // still kept
  std::int64_t failed = 0;
};

// A payment key credited before with another user or amount: the new report is not credited. The
// text names the key and both users and amounts.
class CreditConflict : public std::runtime_error {
 public:
  CreditConflict(const PaymentRecord& report, std::int64_t credited_user_id,
                 std::int64_t credited_kopecks);
};

// How a credit of a payment key ended: credited now, found credited before with the same user and
// amount, or refused as a conflict.
enum class CreditOutcome { credited, duplicate, conflict };

// A store whose schema is older than this build's, opened by a command that leaves the schema as
// it is: the text says which command upgrades it.
class OutdatedSchema : public std::runtime_error {
 public:
  OutdatedSchema(int found, int current);
};

// What a process that opens the store may do with it.
enum class StoreAccess {
  upgrade,  // read and write, and bring an older schema up to date: `run`, `sandbox`, `migrate`
  write,    // read and write what the schema holds, never the schema: an older one is refused
  read,     // read only: nothing reaches the store
};

// Whose payments a store holds. The sandbox marks the SQLite file it writes as its own, and the
// bot refuses a file so marked: the sandbox's balances are pretend money.
enum class StoreOwner { any, bot, sandbox };

// Told of each commit a store makes that wrote: how many of its operations wrote, made durable
// together, and how long the transaction took from its start to the end of its commit. A commit
// of operations that changed nothing (a read, a claim of an empty outbox) is not told of. Called
// on the store's own thread.
using CommitObserver =
    std::function<void(std::size_t writes, std::chrono::steady_clock::duration took)>;

struct StoredPayment {
  std::int64_t user_id = 0;  // whose balance it was credited to
  double amount = 0;
  std::string provider;
  std::string provider_payment_id;
  std::string created_at;             // ISO 8601, UTC
  std::optional<std::string> reason;  // set for a payment the operator credited by hand
};

struct Account {
  std::int64_t tg_id = 0;
  double balance = 0;
  int trial = 0;
  std::vector<StoredPayment> payments;  // oldest first
};

// The account store: balances, payment records, the keys other parts of the bot sell, and the
// outbox of messages to users. Every operation may be awaited from any executor and completes on
// the caller's; where its work runs is the backend's (each says). Failures are thrown.
class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // Number of access keys the user holds.
  virtual awaitable<std::int64_t> get_key_count(std::int64_t tg_id) = 0;
  // True when the user already has an account record.
  virtual awaitable<bool> check_connection_exists(std::int64_t tg_id) = 0;
  // Creates the account record; an existing record is left as it is.
  virtual awaitable<void> add_connection(std::int64_t tg_id, double balance, int trial,
                                         Session session) = 0;
  // Records a payment. A second record for the same (provider, provider_payment_id) throws.
  virtual awaitable<void> add_payment(std::int64_t user_id, double amount, std::string provider,
                                      std::string provider_payment_id) = 0;
  // Adds amount to the user's balance, creating the account record when there is none.
  virtual awaitable<void> update_balance(std::int64_t user_id, double amount) = 0;

  // add_payment, then update_balance, in one transaction, with the payment's success message (if
  // any) queued in the outbox in the same one. Returns false, and changes nothing, when
  // this (provider, provider_payment_id) was credited before to the same user with the same
  // amount; throws CreditConflict, changing nothing, when it was credited with another user or
  // amount. When either step fails, neither stays.
  virtual awaitable<bool> credit_payment(PaymentRecord payment) = 0;
  // The payment recorded under this key; no value when there is none.
  virtual awaitable<std::optional<StoredPayment>> find_payment(std::string provider,
                                                               std::string provider_payment_id) = 0;
  // Records the refund of the payment credited under the refund's key and takes its amount from
  // the user's balance (which may go below zero), with the refund's message (if any) queued in the
  // outbox, all in one transaction: once for a key, however often it is reported.
  virtual awaitable<RefundResult> refund_payment(RefundRecord refund) = 0;
  // The refund of the payment under this key; no value when it was not refunded.
  virtual awaitable<std::optional<StoredRefund>> find_refund(std::string provider,
                                                             std::string provider_payment_id) = 0;

  // Lets go of the outbox messages a sender of an earlier run held, where the store can tell them:
  // called by the process that sends, once at its start, never by a command that opens the store
  // beside a running bot.
  virtual void release_claims() = 0;
  // The outbox. A sender claims messages (oldest first, none another sender holds), holds them
  // for `hold` (renewed with extend_claims), and marks each sent, failed for good, or tried once
  // more; a sender that dies lets its messages go when its hold ends. Holds are timed by the
  // store's own clock, the one every sender shares, never by the sender's. The other times are
  // Unix milliseconds.
  virtual awaitable<std::vector<OutboxMessage>> claim_messages(std::size_t limit,
                                                               std::chrono::milliseconds hold) = 0;
  // Holds for `hold` from now on those of `ids` that this store still holds and that are still
  // pending, and returns them: a message left out was taken over by another sender, or done.
  virtual awaitable<std::vector<std::int64_t>> extend_claims(std::vector<std::int64_t> ids,
                                                             std::chrono::milliseconds hold) = 0;
  virtual awaitable<void> mark_sent(std::vector<std::int64_t> ids, std::int64_t now_ms) = 0;
  virtual awaitable<void> mark_failed(std::int64_t id, std::string reason, std::int64_t now_ms) = 0;
  // One more failed try of a message its sender still holds, to try again.
  virtual awaitable<void> retry_message(std::int64_t id, std::string error) = 0;
  // Drops the sent messages marked before `before_ms`; returns how many.
  virtual awaitable<std::int64_t> prune_sent(std::int64_t before_ms) = 0;
  // Every message counted by its state: this reads the whole outbox.
  virtual awaitable<OutboxStats> outbox_stats() = 0;
  // The waiting messages only, which is cheap however many sent ones are kept.
  virtual awaitable<OutboxBacklog> outbox_backlog() = 0;

  // The balance alone, in roubles; no value when the user has no account record.
  virtual awaitable<std::optional<double>> get_balance(std::int64_t tg_id) = 0;
  // The account with every payment it was credited. Reads all payments of the store: for the
  // operator's look-ups, not for the bot's dialogue.
  virtual awaitable<std::optional<Account>> get_account(std::int64_t tg_id) = 0;
};

}  // namespace host::store
