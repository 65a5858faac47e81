// The Telegram update parser over any JSON. An update of the wrong shape is refused with
// std::invalid_argument; anything else that escapes, a crash, UB or a leak is a finding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <boost/json/parse.hpp>

#include "host/bot_framework/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  const auto json =
      boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) {
    // Not JSON: the Bot API client and the webhook refuse it before the parser sees it.
    return 0;
  }
  try {
    const auto update = host::bot::update_from_json(json);
    if (update.message && update.message->from_user) {
      (void)update.message->from_user->full_name();
    }
    if (update.callback_query) {
      (void)update.callback_query->from_user.full_name();
    }
    if (update.pre_checkout_query) {
      (void)update.pre_checkout_query->from_user.full_name();
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
