// The Stars module's arithmetic and checks, without the module: prices at the operator's rate,
// the invoice payload, and the answer to a pre-checkout query.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "handlers/payments/stars/checkout.hpp"
#include "handlers/payments/stars/payload.hpp"
#include "handlers/payments/stars/price.hpp"

namespace stars {
namespace {
using namespace std::chrono_literals;

TEST(StarsPrice, RoubleAmountsAreRoundedUpToWholeStars) {
  struct Case {
    std::string rate;
    std::int64_t roubles;
    std::int64_t stars;
  };
  const std::vector<Case> cases = {
      {"1.80", 100, 56},   // 55.55...
      {"1.80", 90, 50},    // exactly
      {"1.8", 1000, 556},  // one digit of kopecks is tenths
      {"2", 300, 150},
      {"1.5", 1, 1},
      {"0.01", 1, 100},
      {"1.99", 500, 252},  // 251.25...
      {"100", 1, 1},       // a rouble still costs a Star
      {"1.80", 999'999'999, 555'555'555},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stars_for(c.roubles, Rate::parse(c.rate)), c.stars) << c.roubles << " at " << c.rate;
    // The operator never receives less than the roubles credited.
    EXPECT_GE(c.stars * Rate::parse(c.rate).kopecks_per_star, c.roubles * 100);
  }
  EXPECT_THROW(stars_for(0, Rate::parse("1")), std::out_of_range);
  EXPECT_THROW(stars_for(std::numeric_limits<std::int64_t>::max() / 10, Rate::parse("1")),
               std::out_of_range);
}

TEST(StarsPrice, OnlyAPositiveRateOfRoublesAndKopecksIsTaken) {
  for (const auto* text :
       {"0", "0.00", "-1", "1,80", "1.805", ".5", "1.", "", " 1.80", "1e2", "1234567890", "abc"}) {
    EXPECT_THROW(Rate::parse(text), std::invalid_argument) << '"' << text << '"';
  }
  EXPECT_EQ(Rate::parse("1.80").kopecks_per_star, 180);
  EXPECT_EQ(Rate::parse("1.80").roubles_text(), "1,80");
  EXPECT_EQ(Rate::parse("12").roubles_text(), "12");
  try {
    Rate::parse("1,80");
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("STARS_RUB_PER_STAR"));
  }
}

TEST(StarsPayload, IsIssuedFreshAndReadBack) {
  const Order order{
      .user_id = 9'007'199'254'740'993, .roubles = 1500, .stars = 834, .issued = 1'797'904'094};
  const auto first = issue(order);
  const auto second = issue(order);
  EXPECT_NE(first, second) << "a fresh nonce each time";
  EXPECT_LE(first.size(), 128u) << "Telegram takes 1-128 bytes";
  EXPECT_THAT(first, testing::StartsWith("stars:9007199254740993:1500:834:1797904094:"));
  const auto back = read(first);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user_id, order.user_id);
  EXPECT_EQ(back->roubles, 1500);
  EXPECT_EQ(back->stars, 834);
  EXPECT_EQ(back->issued, order.issued);
  EXPECT_EQ(back->nonce.size(), 16u);

  const auto longest = issue({.user_id = std::numeric_limits<std::int64_t>::max(),
                              .roubles = std::numeric_limits<std::int64_t>::max(),
                              .stars = std::numeric_limits<std::int64_t>::max(),
                              .issued = std::numeric_limits<std::int64_t>::max()});
  EXPECT_LE(longest.size(), 128u);
}

TEST(StarsPayload, AnythingElseIsNotAnOrderOfThisModule) {
  for (const auto* payload : {
           "",
           "stars:",
           "xtr:42:100:56:1797904094:0123456789abcdef",
           "stars:42:100:56:1797904094",                     // no nonce
           "stars:42:100:56:1797904094:0123456789abcde",     // a short one
           "stars:42:100:56:1797904094:0123456789ABCDEF",    // not as issued
           "stars:42:100:56:1797904094:0123456789abcdef:x",  // one part too many
           "stars:-42:100:56:1797904094:0123456789abcdef",   // signs
           "stars:42:+100:56:1797904094:0123456789abcdef",
           "stars:42:0100:56:1797904094:0123456789abcdef",  // another spelling of 100
           "stars:42:0:56:1797904094:0123456789abcdef",     // nothing to credit
           "stars:42:100:0:1797904094:0123456789abcdef",    // free
           "stars:42:100:99999999999999999999:1:0123456789abcdef",
       }) {
    EXPECT_FALSE(read(payload)) << payload;
  }
}

class StarsCheckout : public testing::Test {
 protected:
  CheckoutFacts facts() const {
    return {.enabled = true,
            .payer = 42,
            .currency = "XTR",
            .total_amount = 56,
            .invoice_payload = payload,
            .now = issued + 10min};
  }

  std::chrono::sys_seconds issued{std::chrono::seconds(1'797'904'094)};
  std::string payload = issue(
      {.user_id = 42, .roubles = 100, .stars = 56, .issued = issued.time_since_epoch().count()});
};

TEST_F(StarsCheckout, TakesWhatItIssuedAndDeclinesTheRestWithAReason) {
  struct Case {
    std::string name;
    std::function<void(CheckoutFacts&)> change;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"as issued", [](CheckoutFacts&) {}, std::nullopt},
      {"a day less a second", [&](CheckoutFacts& f) { f.now = issued + 24h - 1s; }, std::nullopt},
      {"disabled", [](CheckoutFacts& f) { f.enabled = false; }, kDisabledText},
      {"another total", [](CheckoutFacts& f) { f.total_amount = 55; }, kMismatchText},
      {"another currency", [](CheckoutFacts& f) { f.currency = "RUB"; }, kMismatchText},
      {"another payer", [](CheckoutFacts& f) { f.payer = 43; }, kOtherUserText},
      {"not ours", [](CheckoutFacts& f) { f.invoice_payload = "stars:42:100:56"; }, kNotOursText},
      {"a day and a second old", [&](CheckoutFacts& f) { f.now = issued + 24h + 1s; },
       kExpiredText},
      // Disabled comes first: an operator who switched Stars off takes no payment at all.
      {"disabled and mismatched",
       [](CheckoutFacts& f) {
         f.enabled = false;
         f.total_amount = 1;
       },
       kDisabledText},
  };
  for (const auto& c : cases) {
    auto f = facts();
    c.change(f);
    EXPECT_EQ(refusal(f), c.refusal) << c.name;
  }
}

}  // namespace
}  // namespace stars
