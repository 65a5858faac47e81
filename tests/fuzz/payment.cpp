// A YooKassa payment body as the API client receives it, read through every accessor, with the
// user id and the amount converted as the webhook converts them. A member that is missing or of
// the wrong shape is refused (std::out_of_range, std::invalid_argument) and a text that is no
// number gives host::ValueError; anything else that escapes, a crash, UB or a leak is a finding,
// and so is a number that does not read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "host/errors.hpp"
#include "host/text/convert.hpp"
#include "host/yookassa/payment.hpp"

namespace {

// Runs one read; the refusals its contract names end it, and end only it.
template <class Read>
void refused_or_done(Read read) {
  try {
    read();
  } catch (const std::out_of_range&) {
  } catch (const std::invalid_argument&) {
  } catch (const host::ValueError&) {
  }
}

// A parsed number must read back from the text this host writes of it; noexcept, so that a
// refusal of that text aborts too.
void check_int(std::string_view text) {
  const auto value = host::parse_int(text);
  [value]() noexcept {
    if (host::parse_int(std::to_string(value)) != value) {
      std::abort();
    }
  }();
}

// The amount as the log and the user's message show it must be the amount credited.
void check_float(std::string_view text) {
  const auto value = host::parse_float(text);
  [value]() noexcept {
    if (host::parse_float(host::render_float(value)) != value) {
      std::abort();
    }
  }();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec || !parsed.is_object()) {
    // The client answers such a body with an ApiError before a payment is made of it.
    return 0;
  }
  const host::yookassa::PaymentResponse payment(std::move(parsed.get_object()));
  refused_or_done([&] { (void)payment.at("id"); });
  refused_or_done([&] { (void)payment.status(); });
  refused_or_done([&] { (void)payment.paid(); });
  refused_or_done([&] {
    const auto user_id = payment.metadata("user_id");
    if (user_id && user_id->is_string()) {
      check_int(user_id->get_string());
    }
  });
  refused_or_done([&] {
    const auto& amount = payment.amount_value();
    if (amount.is_string()) {
      check_float(amount.get_string());
    }
  });
  return 0;
}
