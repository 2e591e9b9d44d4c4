// The PROXY protocol header a load balancer puts in front of a TCP connection to say whom it
// forwards for, in its text form (version 1) and its binary form (version 2): told apart from
// whatever else a connection may start with, parsed strictly, and built for the bridge's own
// connection to the game server. Pure: bytes in, a result out.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace proxy {

// A version-1 header is one line of at most 107 bytes, CRLF included.
inline constexpr std::size_t PROXY_V1_MAX_LENGTH = 107;
// A version-2 header is 16 fixed bytes and a block of addresses and TLVs of the length they
// name; the bridge takes blocks of up to 536 bytes (IPv6 addresses and 500 bytes of TLVs, more
// than a balancer's usual few), so that a connection can never make it hold more.
inline constexpr std::size_t PROXY_V2_FIXED_LENGTH = 16;
inline constexpr std::size_t PROXY_V2_MAX_BLOCK = 536;
inline constexpr std::size_t PROXY_HEADER_MAX_LENGTH = PROXY_V2_FIXED_LENGTH + PROXY_V2_MAX_BLOCK;

// The bytes so far begin like a header but end before it does.
struct ProxyHeaderNeedMore {};
// The bytes are not a header: they differ from both signatures (an HTTP request, a TLS hello).
struct NotAProxyHeader {};
// The bytes are a header's signature followed by something no header may hold.
struct MalformedProxyHeader {
    std::string reason;
};
// A whole header: its `length` in bytes, and the connection's ends as the proxy saw them; none
// for a version-1 UNKNOWN, a version-2 LOCAL (the balancer's own check) or UNSPEC family.
struct ParsedProxyHeader {
    std::size_t length = 0;
    std::optional<boost::asio::ip::tcp::endpoint> source;
    std::optional<boost::asio::ip::tcp::endpoint> destination;
};

using ProxyHeaderResult =
    std::variant<ProxyHeaderNeedMore, NotAProxyHeader, MalformedProxyHeader, ParsedProxyHeader>;

// Reads a header at the start of `bytes`, looking at nothing beyond PROXY_HEADER_MAX_LENGTH and
// deciding NotAProxyHeader as soon as a byte differs from both signatures. Version 1 must be
// canonical: one space between fields, IPv4 in dotted decimal without leading zeros, ports in
// decimal without leading zeros up to 65535, CRLF at the end. Version 2 must name version 2,
// LOCAL or PROXY, and for PROXY an INET or INET6 STREAM (or UNSPEC) with a length that covers
// its addresses; TLVs are skipped.
ProxyHeaderResult parseProxyHeader(std::string_view bytes);

// Headers for a connection from `source` to `destination`. Both ends are told in one family:
// theirs when they share it, else IPv6, an IPv4 end as its IPv4-mapped address. An
// IPv4-mapped IPv6 address counts as the IPv4 one.
std::string proxyHeaderV1(const boost::asio::ip::tcp::endpoint& source,
                          const boost::asio::ip::tcp::endpoint& destination);
std::string proxyHeaderV2(const boost::asio::ip::tcp::endpoint& source,
                          const boost::asio::ip::tcp::endpoint& destination);

}  // namespace proxy
