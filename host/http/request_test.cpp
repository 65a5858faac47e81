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
                      FormCase{"empty=&x=1", {{"empty", ""}, {"x", "1"}}},
                      FormCase{"flag&x=1", {{"flag", ""}, {"x", "1"}}},
                      FormCase{"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
                      FormCase{"k=1&k=2", {{"k", "1"}, {"k", "2"}}}, FormCase{"", {}}));

TEST(ParseForm, RejectsBadPercentEscapes) {
  for (const std::string body : {"a=%zz", "a=%4", "a=1&b=%", "%G1=x", "a=b c"}) {
    EXPECT_THROW(parse_form(body), std::invalid_argument) << body;
  }
}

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
  for (const std::string body : {"", "{", "{\"a\":1} trailing", "event=x"}) {
    EXPECT_THROW(Request("POST", "/", body).json(), std::invalid_argument) << body;
  }
  EXPECT_THROW(Request("POST", "/", "a=%zz").post(), std::invalid_argument);
}

}  // namespace
}  // namespace host::http
