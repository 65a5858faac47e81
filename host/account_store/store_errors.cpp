#include "host/account_store/account_store.hpp"
#include "host/account_store/money.hpp"

namespace host::store {

CreditConflict::CreditConflict(const PaymentRecord& report, std::int64_t credited_user_id,
                               std::int64_t credited_kopecks)
    : std::runtime_error("payment " + report.provider + " " + report.provider_payment_id +
                         " was credited before to user " + std::to_string(credited_user_id) +
                         " with " + money_text(to_roubles(credited_kopecks)) +
                         "; this report says user " + std::to_string(report.user_id) + " with " +
                         money_text(report.amount) + ": not credited") {}

OutdatedSchema::OutdatedSchema(int found, int current)
    : std::runtime_error("its schema version " + std::to_string(found) +
                         " is older than this build's (" + std::to_string(current) +
                         "): upgrade it with `topup-bot migrate` (after a `topup-bot backup`); "
                         "only `run` and `migrate` change the schema") {}

}  // namespace host::store
