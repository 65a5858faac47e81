#include "host/http/networks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host::http {
namespace {

namespace ip = boost::asio::ip;

std::vector<Network> networks(const std::vector<std::string>& texts) {
  std::vector<Network> found;
  for (const auto& text : texts) {
    found.push_back(parse_network(text));
  }
  return found;
}

TEST(Networks, ReadsAddressesAndNetworksAndRefusesWhatIsNeither) {
  struct Good {
    std::string text, address;
    unsigned prefix;
  };
  for (const auto& [text, address, prefix] : std::vector<Good>{
           {"185.71.76.0/27", "185.71.76.0", 27},
           {"77.75.156.11", "77.75.156.11", 32},
           {"2a02:5180::/32", "2a02:5180::", 32},
           {"2a02:5180:0:1509::/64", "2a02:5180:0:1509::", 64},
           {"0.0.0.0/0", "0.0.0.0", 0},
       }) {
    const auto network = parse_network(text);
    EXPECT_EQ(network.address, ip::make_address(address)) << text;
    EXPECT_EQ(network.prefix, prefix) << text;
  }
  for (const auto* text : {"", "185.71.76", "185.71.76.0/", "185.71.76.0/33", "185.71.76.0/-1",
                           "185.71.76.0/27x", "185.71.76.5/27", "::1/129", "api.yookassa.ru",
                           " 185.71.76.0/27", "185.71.76.0/27 ", "::ffff:10.0.0.0/104"}) {
    EXPECT_THROW(parse_network(text), std::invalid_argument) << text;
  }
}

TEST(Networks, ANetworkHoldsTheAddressesThatShareItsPrefix) {
  const auto yookassa = networks({"185.71.76.0/27", "77.75.156.11", "2a02:5180::/32"});
  for (const auto* inside : {"185.71.76.0", "185.71.76.31", "77.75.156.11", "2a02:5180:0:1509::1",
                             "::ffff:185.71.76.5"}) {
    EXPECT_TRUE(contains(yookassa, ip::make_address(inside))) << inside;
  }
  for (const auto* outside : {"185.71.76.32", "185.71.75.255", "77.75.156.12", "2a02:5181::1",
                              "127.0.0.1", "::1", "::"}) {
    EXPECT_FALSE(contains(yookassa, ip::make_address(outside))) << outside;
  }
  EXPECT_TRUE(contains(networks({"0.0.0.0/0"}), ip::make_address("203.0.113.9")));
  EXPECT_FALSE(contains(networks({"0.0.0.0/0"}), ip::make_address("2001:db8::1")));
}

TEST(Networks, TheClientIsThePeerUnlessATrustedProxyForwardedTheRequest) {
  const auto proxies = networks({"127.0.0.1", "10.0.0.0/8"});
  struct Case {
    std::string what, peer;
    std::vector<std::string_view> forwarded_for;
    std::optional<std::string> client;
  };
  for (const auto& c : std::vector<Case>{
           {"no proxy: the header is anybody's", "203.0.113.9", {"185.71.76.5"}, "203.0.113.9"},
           {"a proxy that forwards nothing", "127.0.0.1", {}, "127.0.0.1"},
           {"one proxy", "127.0.0.1", {"185.71.76.5"}, "185.71.76.5"},
           {"what the client wrote left of it",
            "127.0.0.1",
            {"185.71.76.5, 203.0.113.9"},
            "203.0.113.9"},
           {"two proxies", "127.0.0.1", {"185.71.76.5, 10.0.0.7"}, "185.71.76.5"},
           {"two headers", "127.0.0.1", {"185.71.76.5", " 10.0.0.7 "}, "185.71.76.5"},
           {"only proxies", "10.0.0.1", {"10.0.0.2, 10.0.0.3"}, "10.0.0.2"},
           {"a dual-stack socket", "::ffff:127.0.0.1", {"185.71.76.5"}, "185.71.76.5"},
           {"IPv6", "127.0.0.1", {"2a02:5180:0:1509::7"}, "2a02:5180:0:1509::7"},
           {"an entry that is no address", "127.0.0.1", {"185.71.76.5, unknown"}, std::nullopt},
           {"an address with its port", "127.0.0.1", {"185.71.76.5:443"}, std::nullopt},
           {"an empty header", "127.0.0.1", {""}, std::nullopt},
           {"an empty entry", "127.0.0.1", {"185.71.76.5,"}, std::nullopt},
       }) {
    const auto client = client_address(ip::make_address(c.peer), c.forwarded_for, proxies);
    const auto expected = c.client ? std::optional(ip::make_address(*c.client)) : std::nullopt;
    EXPECT_EQ(client, expected) << c.what;
  }
}

}  // namespace
}  // namespace host::http
