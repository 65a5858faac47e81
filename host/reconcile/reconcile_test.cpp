// Reconciliation against the YooKassa emulator on loopback and a real SQLite store.
#include "host/reconcile/reconcile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "host/account_store/sqlite_store.hpp"
#include "host/http/server.hpp"
#include "host/reconcile/reconciler.hpp"
#include "host/yookassa/client.hpp"
#include "host/yookassa/emulator.hpp"
#include "tests/support/run.hpp"
#include "tests/support/temp_files.hpp"

namespace host::reconcile {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

constexpr auto kShopId = "506751";
constexpr auto kSecret = "test_reconcile-secret";

// Builds a payment as the API would list it. The user, amount and paid flag are JSON values, so a
// test can pass the text "150.00", the number 99.5, or "true" as text where a boolean belongs.
json::object payment(std::string id, json::value user_id, json::value amount,
                     std::string created_at = "2026-12-20T10:00:00.000Z",
                     std::string status = "succeeded", json::value paid = true) {
  json::object metadata;
  // A null user leaves the metadata an empty object, which is how a payment of another integration
  // looks to the pass.
  if (!user_id.is_null()) {
    metadata["user_id"] = std::move(user_id);
  }
  return {{"id", std::move(id)},
          {"status", std::move(status)},
          {"paid", std::move(paid)},
          {"amount", {{"value", std::move(amount)}, {"currency", "RUB"}}},
          {"created_at", std::move(created_at)},
          {"metadata", std::move(metadata)}};
}

// Five succeeded payments of the bot's users, two of them credited already (one by hand), and
// the payments a pass must leave alone: not succeeded, not paid (false, or a text), another
// integration's (no user), too old, a user that is not a number, and a key credited with
// another amount.
struct Shop {
  // The port is chosen by the system (port 0), so the server has to be started before its address
  // can be put into the client's URL. That is why `api` is an optional filled in here and not in
  // the initializer list.
  explicit Shop(executor ex)
      : emulator({.account_id = kShopId, .secret_key = kSecret}),
        server(ex, {.listen = "127.0.0.1:0"}, log) {
    log.capture();
    emulator.mount(server, "/v3");
    for (auto& p :
         {payment("kassa-1", "41", "150.00"), payment("kassa-2", 42, 99.5),
          payment("kassa-3", "43", " 200 ", "2026-12-21T10:00:00.000Z"),
          payment("kassa-4", "44", "300.00"), payment("kassa-5", "45", "10.01"),
          payment("pending", "46", "1.00", "2026-12-20T10:00:00.000Z", "pending", false),
          payment("unpaid", "46", "1.00", "2026-12-20T10:00:00.000Z", "succeeded", false),
          payment("paid-as-text", "46", "1.00", "2026-12-20T10:00:00.000Z", "succeeded", "true"),
          payment("other-shop-integration", nullptr, "5.00"),
          payment("too-old", "46", "1.00", "2026-11-30T23:59:59.999Z"),
          payment("bad-user", "abc", "1.00"), payment("beyond-any-balance", "46", "1e30"),
          payment("conflict", "47", "70.00")}) {
      emulator.add(p);
    }
    server.start();
    api.emplace(ex, configuration,
                "http://127.0.0.1:" + std::to_string(server.local_endpoint().port()) + "/v3", 2s);
    store = store::SqliteStore::open(file.path());
  }

  // Prepares three stored credits: kassa-2 and kassa-4 agree with the shop's payments, so a pass
  // skips them, while "conflict" is stored with 7.0 against the listed 70.00 and must come out as
  // a problem. None carries a success message, so the outbox starts empty.
  awaitable<void> credit_before() {
    store::PaymentRecord by_webhook{
        .user_id = 42, .amount = 99.5, .provider = "yookassa", .provider_payment_id = "kassa-2"};
    co_await store->credit_payment(by_webhook);
    store::PaymentRecord by_hand{.user_id = 44,
                                 .amount = 300.0,
                                 .provider = "yookassa",
                                 .provider_payment_id = "kassa-4",
                                 .reason = "support #3"};
    co_await store->credit_payment(by_hand);
    store::PaymentRecord other_amount{
        .user_id = 47, .amount = 7.0, .provider = "yookassa", .provider_payment_id = "conflict"};
    co_await store->credit_payment(other_amount);
  }

  awaitable<ReconcileReport> pass(bool apply, std::size_t page_size = 100) {
    PassOptions options{
        .since = *parse_utc_time("2026-12-01"),
        .apply = apply,
        .page_size = page_size,
        .success_message = [](const store::PaymentRecord& p) -> std::optional<std::string> {
          return "+" + std::to_string(p.user_id);
        }};
    co_return co_await reconcile_yookassa(*api, *store, std::move(options), log);
  }

  // To be awaited last in a test, while the server and the log it was given still exist.
  awaitable<void> finish() {
    server.stop();
    co_await server.drain(2s);
  }

  // Declared before the server, which takes it in its constructor, and so destroyed after it.
  Logger log;
  testing_support::TempDatabase file;
  yookassa::Configuration configuration{kShopId, kSecret};
  yookassa::Emulator emulator;
  http::Server server;
  std::optional<yookassa::ApiClient> api;
  std::unique_ptr<store::SqliteStore> store;
};

std::vector<std::string> ids(const ReconcileReport& report) {
  std::vector<std::string> found;
  for (const auto& missing : report.missing) {
    found.push_back(missing.payment.provider_payment_id);
  }
  return found;
}

TEST(Reconcile, ReportsThePaidPaymentsTheStoreLacksAndCreditsThemOnceWithApply) {
  testing_support::run(
      [](executor ex) -> awaitable<void> {
        Shop shop(ex);
        co_await shop.credit_before();

        const auto listed = co_await shop.pass(false);
        EXPECT_THAT(ids(listed), ElementsAre("kassa-3", "kassa-5", "kassa-1"));
        EXPECT_EQ(listed.credited, 0u);
        EXPECT_EQ(listed.listed, 11u) << "every succeeded payment since the date";
        EXPECT_THAT(listed.problems,
                    UnorderedElementsAre(HasSubstr("bad-user"), HasSubstr("beyond-any-balance"),
                                         HasSubstr("conflict")));
        EXPECT_EQ((co_await shop.store->outbox_stats()).pending, 0);
        EXPECT_EQ(co_await shop.store->find_payment("yookassa", "kassa-1"), std::nullopt)
            << "without apply nothing changes";

        // Two a page: the cursor is followed to the end.
        const auto applied = co_await shop.pass(true, 2);
        EXPECT_THAT(ids(applied), ElementsAre("kassa-3", "kassa-5", "kassa-1"));
        EXPECT_EQ(applied.credited, 3u);
        EXPECT_EQ(co_await shop.store->get_balance(41), 150.0);
        EXPECT_EQ(co_await shop.store->get_balance(43), 200.0);
        EXPECT_EQ(co_await shop.store->get_balance(45), 10.01);
        EXPECT_EQ(co_await shop.store->get_balance(44), 300.0) << "credited once, by hand";
        EXPECT_EQ(co_await shop.store->get_balance(47), 7.0) << "a conflict is left as it is";
        EXPECT_EQ(co_await shop.store->get_balance(46), std::nullopt);
        // Each user is told, as after a notification's credit.
        const auto messages = co_await shop.store->claim_messages(10, std::chrono::seconds(1));
        std::vector<std::string> texts;
        for (const auto& m : messages) {
          texts.push_back(m.text);
        }
        EXPECT_THAT(texts, UnorderedElementsAre("+41", "+43", "+45"));

        const auto again = co_await shop.pass(true);
        EXPECT_THAT(again.missing, IsEmpty());
        EXPECT_EQ(again.credited, 0u);
        co_await shop.finish();
      },
      10s);
}

TEST(Reconciler, CreditsOnItsScheduleWhatAppearsBetweenPasses) {
  testing_support::run(
      [](executor ex) -> awaitable<void> {
        Shop shop(ex);
        co_await shop.credit_before();
        int wakes = 0;
        // The window of ten years takes in the shop's fixed dates, including the payment called
        // "too-old", which the first pass here may credit.
        Reconciler reconciler(ex, *shop.api, *shop.store, shop.log,
                              {.every = 100ms,
                               .window = std::chrono::hours(24 * 365 * 10),
                               .credited = [&] { ++wakes; }});
        reconciler.start();
        // Polls for a balance up to 100 times with 20 ms between tries, about two seconds, because
        // the passes run in the background and give the test nothing to await.
        const auto credited = [&](std::int64_t user) -> awaitable<bool> {
          for (int i = 0; i < 100; ++i) {
            if (co_await shop.store->get_balance(user)) {
              co_return true;
            }
            boost::asio::steady_timer pause(ex, 20ms);
            co_await pause.async_wait(boost::asio::use_awaitable);
          }
          co_return false;
        };
        EXPECT_TRUE(co_await credited(41)) << "the first pass runs at start";
        shop.emulator.add(payment("kassa-late", "48", "12.00", "2026-12-22T10:00:00.000Z"));
        EXPECT_TRUE(co_await credited(48)) << "a later pass finds what came since";
        // Ends the loop before the checks, so that no pass changes the counter or the log
        // meanwhile, and before the locals it refers to go away.
        co_await reconciler.stop(2s);
        // The callback runs once per pass that credited something, not once per payment: the first
        // pass credits several, a later one only kassa-late, and the passes between them credit
        // none.
        EXPECT_EQ(wakes, 2);
        std::size_t warnings = 0;
        for (const auto& line : shop.log.captured()) {
          // Adds one for each matching line. Every completed pass meets "bad-user" again, so a
          // count above one would mean the reconciler forgot what it had logged.
          warnings += line.starts_with("warning Reconciliation: YooKassa payment bad-user");
        }
        EXPECT_EQ(warnings, 1u) << "a problem that stays is logged once";
        // Still a single credit after several passes over the same payment; its amount was listed
        // as " 200 ", with spaces.
        EXPECT_EQ(co_await shop.store->get_balance(43), 200.0);
        co_await shop.finish();
      },
      10s);
}

}  // namespace
}  // namespace host::reconcile
