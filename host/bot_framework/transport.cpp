#include "host/bot_framework/transport.hpp"

#include <stdexcept>

namespace host::bot {
namespace {

[[noreturn]] void refuse(const char* what) {
  throw std::logic_error(std::string("this bot transport does not ") + what);
}

}  // namespace

awaitable<void> BotTransport::send_invoice(std::int64_t, Invoice) {
  refuse("send invoices");
  co_return;
}

awaitable<void> BotTransport::answer_pre_checkout_query(std::string, bool,
                                                        std::optional<std::string>) {
  refuse("answer pre-checkout queries");
  co_return;
}

awaitable<void> BotTransport::refund_star_payment(std::int64_t, std::string) {
  refuse("refund payments");
  co_return;
}

awaitable<std::vector<StarTransaction>> BotTransport::get_star_transactions(std::int64_t,
                                                                            std::int64_t) {
  refuse("list Star transactions");
  co_return std::vector<StarTransaction>{};
}

}  // namespace host::bot
