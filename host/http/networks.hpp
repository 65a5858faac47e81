#pragma once
// Address ranges a setting names (CIDR), and the client address of a request that came through
// proxies.
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace host::http {

// An IPv4 or IPv6 network: the addresses that share its first `prefix` bits.
struct Network {
  boost::asio::ip::address address;
  unsigned prefix = 0;

  // An IPv4 address written as IPv6 (::ffff:a.b.c.d, as a dual-stack socket reports it) counts
  // as the IPv4 address.
  bool contains(const boost::asio::ip::address& candidate) const;
};

// "185.71.76.0/27", "2a02:5180::/32", or one address ("77.75.156.11"). Throws
// std::invalid_argument, naming the text, for anything else, also for a network with bits set
// past its prefix (185.71.76.5/27), which is more likely a mistake than meant.
Network parse_network(std::string_view text);

bool contains(const std::vector<Network>& networks, const boost::asio::ip::address& candidate);

// Who sent a request that reached the host from `peer`: the peer itself, unless it is one of the
// `trusted` proxies. Then the X-Forwarded-For values (every header, in the order they came) are
// read from the right, each proxy having appended the address it got the request from, and the
// first address that is not a trusted proxy is the client; only that part of the header is the
// trusted proxies' own, what lies left of it the client may have written. No value when an entry
// read is not an address: the client cannot be told.
std::optional<boost::asio::ip::address> client_address(
    const boost::asio::ip::address& peer, const std::vector<std::string_view>& forwarded_for,
    const std::vector<Network>& trusted);

}  // namespace host::http
