/*
 * Tests the signing against fixed hashes and then the whole path from transfer to fields, form
 * body and parsed form. The fixed hashes pin the order and the separators, while the round trip
 * shows that encoding does not alter what was signed.
 */
#include "host/sandbox/yoomoney_notification.hpp"

#include <gtest/gtest.h>

#include "host/http/request.hpp"

namespace host::sandbox {
namespace {

// The example of YooMoney's notification documentation, with its published sha1_hash.
const YooMoneyTransfer kDocsExample{.operation_id = "1234567",
                                    .amount = "300.00",
                                    .datetime = "2011-07-01T09:00:00.000+04:00",
                                    .sender = "41001XXXXXXXX",
                                    .label = "YM.label.12345"};
constexpr const char* kDocsSecret = "01234567890ABCDEF01234567890";

// The expected values are literals, not results of the code under test, so a swapped field or a
// lost separator fails here.
TEST(SandboxYooMoney, SignsByThePublishedRule) {
  EXPECT_EQ(
      yoomoney_sha1("p2p-incoming", "1234567", "300.00", "643", "2011-07-01T09:00:00.000+04:00",
                    "41001XXXXXXXX", "false", kDocsSecret, "YM.label.12345"),
      "a2ee4a9195f4a90e893cff4f62eeba0b662321f9");
  // The same fields with an empty label: the text then ends in "&".
  EXPECT_EQ(
      yoomoney_sha1("p2p-incoming", "1234567", "300.00", "643", "2011-07-01T09:00:00.000+04:00",
                    "41001XXXXXXXX", "false", kDocsSecret, ""),
      "090a8e7ebb6982a7ad76f4c0f0fa5665d741aafa");
}

TEST(SandboxYooMoney, NotificationArrivesAsSignedThroughAForm) {
  // "+" in the datetime and the label would turn into blanks if the body left them as they are.
  auto transfer = kDocsExample;
  // Has the characters a form body gives a meaning to ('+', '&', '='), a blank, and letters
  // outside ASCII that take several bytes in UTF-8.
  transfer.label = "a+b&c=d Пополнение";
  const auto sent = p2p_incoming_notification(transfer, kDocsSecret);
  const auto received = http::parse_form(form_body(sent));

  // Compares names, values and order in one step; the checks below name single fields, so a
  // failure points at the one that changed.
  EXPECT_EQ(received.fields(), sent);
  EXPECT_EQ(received.get("notification_type"), "p2p-incoming");
  EXPECT_EQ(received.get("currency"), "643");
  EXPECT_EQ(received.get("codepro"), "false");
  EXPECT_EQ(received.get("withdraw_amount"), "300.00");
  EXPECT_EQ(received.get("datetime"), "2011-07-01T09:00:00.000+04:00");
  EXPECT_EQ(received.get("label"), "a+b&c=d Пополнение");
  // The expected hash is computed from the raw label, so this fails if the encoded form is signed
  // instead.
  EXPECT_EQ(
      received.get("sha1_hash"),
      yoomoney_sha1("p2p-incoming", "1234567", "300.00", "643", "2011-07-01T09:00:00.000+04:00",
                    "41001XXXXXXXX", "false", kDocsSecret, "a+b&c=d Пополнение"));

  // Ties the full builder to the fixed hash, including the type, currency and codepro it fills in
  // itself. back() also requires sha1_hash to stay the last field.
  EXPECT_EQ(p2p_incoming_notification(kDocsExample, kDocsSecret).back(),
            (std::pair<std::string, std::string>("sha1_hash",
                                                 "a2ee4a9195f4a90e893cff4f62eeba0b662321f9")));
}

}  // namespace
}  // namespace host::sandbox
