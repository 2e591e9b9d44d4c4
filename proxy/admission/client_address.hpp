// Who a client is: the address of its peer, or, when that peer is a proxy the operator trusts,
// the address the proxy says it forwards for. X-Forwarded-For is read right to left and the first
// address that is not itself a trusted proxy is the client's; headers from any other peer are
// ignored, since anybody can send them.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "proxy/admission/handshake.hpp"

namespace proxy {

// An address block such as "10.0.0.0/8" or "2001:db8::/32"; a bare address is one address.
struct Cidr {
    std::array<unsigned char, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
    unsigned prefix = 0;                    // of the 128 bits

    bool contains(const boost::asio::ip::address& a) const;
};

std::optional<Cidr> parseCidr(const std::string& text);

// The peer's address with an IPv4-mapped IPv6 address told as the IPv4 one.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& a);

// True when `a` is one of the proxies the operator trusts.
bool isTrustedProxy(const boost::asio::ip::address& a, const std::vector<Cidr>& trustedProxies);

boost::asio::ip::address clientAddress(const boost::asio::ip::address& peer, const Request& r,
                                       const std::vector<Cidr>& trustedProxies);

}  // namespace proxy
