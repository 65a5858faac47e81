#include "host/sandbox/payment_pages.hpp"

#include <array>
#include <cstdio>

#include "host/account_store/money.hpp"
#include "host/errors.hpp"
#include "host/sandbox/web.hpp"
#include "host/sandbox/www.hpp"
#include "host/text/convert.hpp"

namespace host::sandbox {

std::string chat_link(std::string_view chat) {
  if (positive_chat_id(chat)) {
    return "/sandbox/?chat=" + std::string(chat);
  }
  return "/sandbox/";
}

http::Response result_page(std::string_view provider, std::string_view provider_id, unsigned status,
                           std::string tone, std::string title, std::string detail,
                           std::string_view chat) {
  return page(fill(www::result_html, {{"provider", std::string(provider)},
                                      {"provider_id", std::string(provider_id)},
                                      {"tone", std::move(tone)},
                                      {"title", std::move(title)},
                                      {"detail", std::move(detail)},
                                      {"chat_url", chat_link(chat)}}),
              status);
}

std::optional<std::string> sum_field(std::string_view amount) {
  double value = 0;
  try {
    value = parse_float(amount);
  } catch (const ValueError&) {
    return std::nullopt;
  }
  if (!(value > 0) || value > 1e12) {
    return std::nullopt;
  }
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.2f", value);
  return std::string(text.data());
}

std::string shown_sum(const std::string& amount) {
  const auto sum = sum_field(amount);
  return sum ? store::roubles_text(parse_float(*sum)) : amount;
}

}  // namespace host::sandbox
