#include "host/http/request_parser.hpp"

#include <gtest/gtest.h>

namespace host::http {
namespace {

const std::string kChunkedBody = "3\r\nabc\r\n0\r\n\r\n";

std::string post(const std::string& framing, const std::string& body, std::string version = "1.1") {
  return "POST /in HTTP/" + version + "\r\nHost: x\r\n" + framing + "\r\n\r\n" + body;
}

struct FramingCase {
  std::string name;
  std::string request;
  unsigned status;  // 0: taken, with the body "abc"
};

std::ostream& operator<<(std::ostream& out, const FramingCase& c) {
  return out << c.name;
}

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, TakesOnlyARequestWithOneHostAndABodyWhoseEndIsKnown) {
  const auto& c = GetParam();
  const auto result = parse_request(c.request, {});
  if (c.status == 0) {
    ASSERT_TRUE(result.request) << (result.refusal ? result.refusal->reason : "incomplete");
    EXPECT_EQ(result.request->request.body(), "abc");
    EXPECT_EQ(result.used, c.request.size());
  } else {
    ASSERT_TRUE(result.refusal);
    EXPECT_EQ(result.refusal->status, c.status) << result.refusal->reason;
    EXPECT_FALSE(result.request);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Framing,
    ::testing::Values(
        FramingCase{"ContentLength", post("Content-Length: 3", "abc"), 0},
        FramingCase{"SameContentLengthTwice", post("Content-Length: 3, 3", "abc"), 0},
        FramingCase{"Chunked", post("Transfer-Encoding: chunked", kChunkedBody), 0},
        FramingCase{"ChunkedAnyCaseAndBlanks",
                    post("Transfer-Encoding: \t Chunked ,", kChunkedBody), 0},
        FramingCase{"Gzip", post("Transfer-Encoding: gzip", kChunkedBody), 400},
        FramingCase{"Identity", post("Transfer-Encoding: identity", kChunkedBody), 400},
        FramingCase{"ChunkedThenGzip", post("Transfer-Encoding: chunked, gzip", kChunkedBody), 400},
        FramingCase{"XChunked", post("Transfer-Encoding: xchunked", kChunkedBody), 400},
        FramingCase{"NoCoding", post("Transfer-Encoding: ,", kChunkedBody), 400},
        FramingCase{"QuotedChunked", post("Transfer-Encoding: \"chunked\"", kChunkedBody), 400},
        FramingCase{"ChunkedWithParameters", post("Transfer-Encoding: chunked;x=1", kChunkedBody),
                    400},
        FramingCase{"GzipThenChunked", post("Transfer-Encoding: gzip, chunked", kChunkedBody), 501},
        FramingCase{"GzipThenChunkedInTwoFields",
                    post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", kChunkedBody),
                    501},
        FramingCase{"ChunkedTwice", post("Transfer-Encoding: chunked, chunked", kChunkedBody), 400},
        FramingCase{"ChunkedTwiceInTwoFields",
                    post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", kChunkedBody),
                    400},
        FramingCase{"GzipAndContentLength",
                    post("Transfer-Encoding: gzip\r\nContent-Length: 3", "abc"), 400},
        FramingCase{"ChunkedAndContentLength",
                    post("Transfer-Encoding: chunked\r\nContent-Length: 3", kChunkedBody), 400},
        FramingCase{"ContentLengthAndChunked",
                    post("Content-Length: 3\r\nTransfer-Encoding: chunked", kChunkedBody), 400},
        FramingCase{"DifferingContentLengths", post("Content-Length: 3, 4", "abc"), 400},
        FramingCase{"DifferingContentLengthFields",
                    post("Content-Length: 3\r\nContent-Length: 4", "abc"), 400},
        FramingCase{"SignedContentLength", post("Content-Length: +3", "abc"), 400},
        FramingCase{"EmptyContentLength", post("Content-Length:", "abc"), 400},
        FramingCase{"Http10Chunked", post("Transfer-Encoding: chunked", kChunkedBody, "1.0"), 400},
        FramingCase{"Http10ChunkedAndContentLength",
                    post("Transfer-Encoding: chunked\r\nContent-Length: 3", kChunkedBody, "1.0"),
                    400},
        FramingCase{"NoHost", "POST /in HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 400},
        FramingCase{"TwoHosts", post("Host: y\r\nContent-Length: 3", "abc"), 400},
        FramingCase{"SameHostTwice", post("Host: x\r\nContent-Length: 3", "abc"), 400},
        FramingCase{"TwoHostsHttp10", post("Host: y\r\nContent-Length: 3", "abc", "1.0"), 400},
        FramingCase{"NoHostHttp10", "POST /in HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 0},
        FramingCase{"EmptyHost", "POST /in HTTP/1.1\r\nHost:\r\nContent-Length: 3\r\n\r\nabc", 0}),
    [](const auto& info) { return info.param.name; });

TEST(ParseRequest, TakesOneRequestOfSeveralAndWaitsForTheRestOfAnIncompleteOne) {
  const std::string first = post("Content-Length: 3", "abc");
  const std::string second = "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const auto both = first + second;
  const auto one = parse_request(both, {});
  ASSERT_TRUE(one.request);
  EXPECT_EQ(one.used, first.size());
  EXPECT_EQ(one.request->request.target(), "/in");
  EXPECT_TRUE(one.request->keep_alive);

  const auto two = parse_request(std::string_view(both).substr(one.used), {});
  ASSERT_TRUE(two.request);
  EXPECT_EQ(two.request->request.method(), "GET");
  EXPECT_FALSE(two.request->keep_alive);

  for (const auto cut : {std::size_t{0}, std::size_t{10}, first.size() - 1}) {
    const auto part = parse_request(first.substr(0, cut), {});
    EXPECT_FALSE(part.request || part.refusal) << cut;
  }
}

unsigned refused_with(const ParseResult& result) {
  return result.refusal ? result.refusal->status : 0;
}

TEST(ParseRequest, RefusesWhatIsOverTheLimits) {
  const ParserLimits limits{.max_body_bytes = 2, .max_header_bytes = 64};
  EXPECT_EQ(refused_with(parse_request(post("Content-Length: 3", "abc"), limits)), 413u);
  EXPECT_EQ(refused_with(parse_request(post("Transfer-Encoding: chunked", kChunkedBody), limits)),
            413u);
  EXPECT_EQ(refused_with(parse_request(post("X-Long: " + std::string(64, 'x'), ""), limits)), 431u);
}

TEST(RequestParser, ExpectsContinueOnlyFromAnHttp11Client) {
  for (const auto& [version, expects] : {std::pair{"1.1", true}, std::pair{"1.0", false}}) {
    RequestParser parser({});
    const auto header = post("Expect: 100-continue\r\nContent-Length: 3", "", version);
    EXPECT_EQ(parser.put(boost::asio::buffer(header)), header.size());
    EXPECT_TRUE(parser.header_done());
    EXPECT_FALSE(parser.done());
    EXPECT_EQ(parser.expects_continue(), expects) << version;
  }
}

}  // namespace
}  // namespace host::http
