#pragma once
#include <cstdint>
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
};

// A payment key credited before with another user or amount: the new report is not credited. The
// text names the key and both users and amounts.
class CreditConflict : public std::runtime_error {
 public:
  CreditConflict(const PaymentRecord& report, std::int64_t credited_user_id,
                 std::int64_t credited_kopecks);
};

struct StoredPayment {
  double amount = 0;
  std::string provider;
  std::string provider_payment_id;
  std::string created_at;  // ISO 8601, UTC
};

struct Account {
  std::int64_t tg_id = 0;
  double balance = 0;
  int trial = 0;
  std::vector<StoredPayment> payments;  // oldest first
};

// The account store: balances, payment records and the keys other parts of the bot sell. Every
// operation is awaited; its work runs off the event loop and it completes on the caller's executor.
// Failures are thrown.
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

  // add_payment, then update_balance, in one transaction. Returns false, and changes nothing, when
  // this (provider, provider_payment_id) was credited before to the same user with the same
  // amount; throws CreditConflict, changing nothing, when it was credited with another user or
  // amount. When either step fails, neither stays.
  virtual awaitable<bool> credit_payment(PaymentRecord payment) = 0;

  // The balance alone, in roubles; no value when the user has no account record.
  virtual awaitable<std::optional<double>> get_balance(std::int64_t tg_id) = 0;
  // The account with every payment it was credited. Reads all payments of the store: for the
  // operator's look-ups, not for the bot's dialogue.
  virtual awaitable<std::optional<Account>> get_account(std::int64_t tg_id) = 0;
};

}  // namespace host::store
