#include "host/http/networks.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>

namespace host::http {
namespace {

namespace ip = boost::asio::ip;

ip::address plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The address's bytes with every bit past `prefix` cleared.
template <class Bytes>
Bytes masked(Bytes bytes, unsigned prefix) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned first_bit = static_cast<unsigned>(i) * 8;
    if (prefix <= first_bit) {
      bytes[i] = 0;
    } else if (prefix < first_bit + 8) {
      bytes[i] &= static_cast<unsigned char>(0xFF << (first_bit + 8 - prefix));
    }
  }
  return bytes;
}

bool same_network(const ip::address& a, const ip::address& b, unsigned prefix) {
  if (a.is_v4() != b.is_v4()) {
    return false;
  }
  if (a.is_v4()) {
    return masked(a.to_v4().to_bytes(), prefix) == masked(b.to_v4().to_bytes(), prefix);
  }
  return masked(a.to_v6().to_bytes(), prefix) == masked(b.to_v6().to_bytes(), prefix);
}

std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    return {};
  }
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

bool Network::contains(const ip::address& candidate) const {
  return same_network(address, plain(candidate), prefix);
}

Network parse_network(std::string_view text) {
  const auto fail = [&](const std::string& why) -> Network {
    throw std::invalid_argument("'" + std::string(text) + "' is not " + why);
  };
  const auto slash = text.find('/');
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) {
    return fail("an IP address or a network such as 185.71.76.0/27");
  }
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return fail("a network of its own: write an IPv4 address as IPv4");
  }
  const unsigned bits = address.is_v4() ? 32 : 128;
  Network network{.address = address, .prefix = bits};
  if (slash == std::string_view::npos) {
    return network;
  }
  const auto digits = text.substr(slash + 1);
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), network.prefix);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      network.prefix > bits) {
    return fail("a network: its prefix must be a number from 0 to " + std::to_string(bits));
  }
  const bool exact = network.address.is_v4()
                         ? masked(network.address.to_v4().to_bytes(), network.prefix) ==
                               network.address.to_v4().to_bytes()
                         : masked(network.address.to_v6().to_bytes(), network.prefix) ==
                               network.address.to_v6().to_bytes();
  if (!exact) {
    return fail("a network: it has address bits set past its prefix");
  }
  return network;
}

bool contains(const std::vector<Network>& networks, const ip::address& candidate) {
  for (const auto& network : networks) {
    if (network.contains(candidate)) {
      return true;
    }
  }
  return false;
}

std::optional<ip::address> client_address(const ip::address& peer,
                                          const std::vector<std::string_view>& forwarded_for,
                                          const std::vector<Network>& trusted) {
  auto client = plain(peer);
  if (!contains(trusted, client)) {
    return client;
  }
  std::vector<std::string_view> hops;
  for (const auto value : forwarded_for) {
    for (std::size_t begin = 0; begin <= value.size();) {
      const auto comma = std::min(value.find(',', begin), value.size());
      hops.push_back(trimmed(value.substr(begin, comma - begin)));
      begin = comma + 1;
    }
  }
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    boost::system::error_code ec;
    const auto address = ip::make_address(std::string(*hop), ec);
    if (ec) {
      return std::nullopt;
    }
    client = plain(address);
    if (!contains(trusted, client)) {
      return client;
    }
  }
  // Every hop is a trusted proxy: the first of them is where the request began.
  return client;
}

}  // namespace host::http
