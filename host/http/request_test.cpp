#include "host/http/request.hpp"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

namespace host::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct FormCase {
  std::string body;
  Fields fields;
};

class ParseForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(ParseForm, DecodesFields) {
  EXPECT_EQ(parse_form(GetParam().body).fields(), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseForm,
    ::testing::Values(FormCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
                      FormCase{"text=hello+world%21", {{"text", "hello world!"}}},
                      FormCase{"name=J%C3%BCrgen&sum=100%2E50",
                               {{"name", "Jürgen"}, {"sum", "100.50"}}},
                      FormCase{"a%2Bb=c%26d%3De", {{"a+b", "c&d=e"}}},
                      FormCase{"smile=%F0%9F%98%80", {{"smile", "\U0001F600"}}},
                      FormCase{"empty=&x=1", {{"empty", ""}, {"x", "1"}}},
                      FormCase{"flag&x=1", {{"flag", ""}, {"x", "1"}}},
                      FormCase{"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
                      FormCase{"k=1&k=2", {{"k", "1"}, {"k", "2"}}}, FormCase{"", {}}));

TEST(ParseForm, RejectsBadPercentEscapes) {
  for (const std::string body : {"a=%zz", "a=%4", "a=1&b=%", "%G1=x", "a=b c"}) {
    EXPECT_THROW(parse_form(body), std::invalid_argument) << body;
  }
}

struct FaultCase {
  std::string body;
  std::string fault;  // what the BadRequest says
};

class FormFault : public ::testing::TestWithParam<FaultCase> {};

// The fault names the field and what is wrong with it, and never shows a value.
TEST_P(FormFault, IsABadRequestNamingTheField) {
  try {
    parse_form(GetParam().body);
    ADD_FAILURE() << "no fault found in " << GetParam().body;
  } catch (const BadRequest& e) {
    EXPECT_EQ(e.what(), GetParam().fault);
  }
}

const std::string kEscape = "has a bad percent-escape (";

INSTANTIATE_TEST_SUITE_P(
    Bodies, FormFault,
    ::testing::Values(
        FaultCase{"a=%zz",
                  "form field 1 (\"a\"): its value " + kEscape + "bad hexdig in pct-encoding)"},
        FaultCase{"sig=abc&label=%4", "form field 2 (\"label\"): its value " + kEscape +
                                          "missing hexdig in pct-encoding)"},
        FaultCase{"%G1=x", "form field 1: its name " + kEscape + "bad hexdig in pct-encoding)"},
        FaultCase{"a=1&&b=c d",
                  "form field 3 (\"b\"): its value holds a character that must be percent-escaped"},
        FaultCase{"a=1&b c=2",
                  "form field 2: its name holds a character that must be percent-escaped"},
        FaultCase{"sig=s3cr3t&label=%FF",
                  "form field 2 (\"label\"): its value is not UTF-8 once decoded"},
        FaultCase{"label=%C3%28", "form field 1 (\"label\"): its value is not UTF-8 once decoded"},
        FaultCase{"label=%E2%82", "form field 1 (\"label\"): its value is not UTF-8 once decoded"},
        FaultCase{"label=%C0%AF", "form field 1 (\"label\"): its value is not UTF-8 once decoded"},
        FaultCase{"label=%ED%A0%80",
                  "form field 1 (\"label\"): its value is not UTF-8 once decoded"},
        FaultCase{"na%FFme=1", "form field 1: its name is not UTF-8 once decoded"},
        FaultCase{"label=42%00",
                  "form field 1 (\"label\"): its value holds a NUL byte once decoded"},
        FaultCase{"a%00=1", "form field 1: its name holds a NUL byte once decoded"},
        FaultCase{std::string(65, 'n') + "=%FF",
                  "form field 1: its value is not UTF-8 once decoded"}));

TEST(FormData, GetGivesFirstValueAndToJsonKeepsOrder) {
  const auto form = parse_form("sha1_hash=abc&amount=10.00&sha1_hash=def&label=");
  EXPECT_EQ(form.get("sha1_hash"), "abc");
  EXPECT_EQ(form.get("label"), "");
  EXPECT_EQ(form.get("missing"), std::nullopt);
  EXPECT_EQ(boost::json::serialize(form.to_json()),
            R"({"sha1_hash":"abc","amount":"10.00","label":""})");
}

TEST(Request, PathHeadersAndBody) {
  const Request request("POST", "/webhooks/yoomoney?x=1&y=2", "a=1",
                        {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Id", "7"}});
  EXPECT_EQ(request.path(), "/webhooks/yoomoney");
  EXPECT_EQ(Request("GET", "/plain", "").path(), "/plain");
  EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("X-ID"), "7");
  EXPECT_EQ(request.header("X-Other"), std::nullopt);
  EXPECT_EQ(request.post().get("a"), "1");
}

TEST(Request, Json) {
  const Request good("POST", "/", R"({"event":"payment.succeeded","object":{"id":"2a"}})");
  EXPECT_EQ(good.json().at("object").at("id").as_string(), "2a");
  for (const std::string body : {"", "{", "{\"a\":1} trailing", "event=x", "\"\xff\""}) {
    EXPECT_THROW(Request("POST", "/", body).json(), BadRequest) << body;
  }
  EXPECT_THROW(Request("POST", "/", "a=%zz").post(), BadRequest);
}

}  // namespace
}  // namespace host::http
