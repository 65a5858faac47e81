#include "host/cli/refund.hpp"

#include <ostream>
#include <stdexcept>

#include "host/account_store/money.hpp"
#include "host/cli/loaded.hpp"
#include "host/cli/task.hpp"

namespace host::cli {
namespace {

std::string roubles(double amount) {
  return store::roubles_text(amount) + " ₽";
}

}  // namespace

int refund_by_hand(Settings settings, const Environment& env, Logger& log, ManualRefund refund,
                   std::ostream& out) {
  check_payment_id(refund.payment_id);
  check_reason(refund.reason, "refunded");
  const auto runtime = loaded(std::move(settings), env, log, store::StoreAccess::write);
  const auto& provider = provider_named(*runtime, refund.provider);
  const auto& give_back = provider.record.operations.refund;
  if (!give_back) {
    throw std::invalid_argument("the " + refund.provider +
                                " provider takes no refunds through topup-bot: refund the "
                                "payment where it was paid");
  }
  auto& store = runtime->store();
  auto& io = runtime->io();
  const auto what = refund.provider + " payment " + refund.payment_id;
  const auto payment = run_task(io, store.find_payment(refund.provider, refund.payment_id));
  if (!payment) {
    throw std::invalid_argument("no " + what + " was credited: there is nothing to refund");
  }
  if (const auto before = run_task(io, store.find_refund(refund.provider, refund.payment_id))) {
    out << what << " was refunded on " << before->created_at << ": nothing changed\n";
    return 0;
  }
  const auto balance = run_task(io, store.get_balance(payment->user_id)).value_or(0.0);
  const auto after =
      store::to_roubles(store::to_kopecks(balance) - store::to_kopecks(payment->amount));
  const auto below_zero = "refunding " + what + " takes " + roubles(payment->amount) +
                          " from user " + std::to_string(payment->user_id) + ", whose balance " +
                          roubles(balance) + " goes below zero, to " + roubles(after);
  if (after < 0 && !refund.yes) {
    throw std::invalid_argument(below_zero + ": run again with --yes to refund it anyway");
  }
  if (after < 0) {
    out << below_zero << "\n";
  }
  const auto result = run_task(io, give_back(*payment, refund.reason));
  if (result.outcome != store::RefundOutcome::refunded) {
    out << what << " was refunded meanwhile: nothing more was taken\n";
    return 0;
  }
  log.info("Refunded by hand: " + what + " of user " + std::to_string(result.user_id) + ", " +
           roubles(result.amount) + ". Reason: " + refund.reason);
  out << "refunded " << what << " of user " << result.user_id << ", " << roubles(result.amount)
      << "; the balance is now " << roubles(result.balance.value_or(after))
      << "; the user's message is queued for the bot to send\n";
  return 0;
}

}  // namespace host::cli
