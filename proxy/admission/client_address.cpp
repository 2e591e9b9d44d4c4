/*
 * Works out which address a connection counts as coming from, and matches addresses against
 * blocks. Both are brought to one 16-byte form, so a single bitwise comparison serves IPv4 and
 * IPv6. parseCidr builds the blocks; clientAddress begins at the peer and moves back through the
 * forwarded entries for as long as the address in hand lies in one of them.
 */
#include "proxy/admission/client_address.hpp"

#include <boost/beast/http/field.hpp>

#include <charconv>
#include <string_view>

namespace proxy {
namespace {

namespace ip = boost::asio::ip;

std::array<unsigned char, 16> bytesOf(const ip::address& a) {
    if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
    return a.to_v6().to_bytes();
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// One entry of X-Forwarded-For: an address, IPv6 possibly in brackets, IPv4 possibly with a port.
std::optional<ip::address> forwardedAddress(std::string_view entry) {
    std::string text(trim(entry));
    if (text.size() > 2 && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        text = text.substr(1, close - 1);
    } else if (text.find(':') != text.rfind(':')) {
        // Several colons: a bare IPv6 address.
    } else if (const auto colon = text.find(':'); colon != std::string::npos) {
        // A single colon can only start a port, since an IPv6 address has at least two.
        text.resize(colon);
    }
    boost::system::error_code ec;
    const ip::address a = ip::make_address(text, ec);
    if (ec) return std::nullopt;
    return plainAddress(a);
}

bool trusted(const ip::address& a, const std::vector<Cidr>& proxies) {
    for (const Cidr& c : proxies) {
        if (c.contains(a)) return true;
    }
    return false;
}

}  // namespace

bool Cidr::contains(const ip::address& a) const {
    const auto b = bytesOf(a);
    // Whole bytes first, then the rest: a prefix of 108 compares 13 bytes in full and the top 4
    // bits of the next under mask 0xF0. A prefix of 0 matches every address.
    unsigned left = prefix;
    for (std::size_t i = 0; i < 16 && left > 0; ++i) {
        const unsigned bits = left >= 8 ? 8 : left;
        const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
        if ((b[i] & mask) != (bytes[i] & mask)) return false;
        left -= bits;
    }
    return true;
}

std::optional<Cidr> parseCidr(const std::string& text) {
    const auto slash = text.find('/');
    boost::system::error_code ec;
    const ip::address a = ip::make_address(text.substr(0, slash), ec);
    if (ec) return std::nullopt;
    const unsigned width = a.is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        const auto [end, pec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
        // Without the end test, "8x" would pass as 8. The width is tested here, before 96 is added
        // for IPv4.
        if (bits.empty() || pec != std::errc() || end != bits.data() + bits.size() ||
            prefix > width) {
            return std::nullopt;
        }
    }
    Cidr c;
    c.bytes = bytesOf(a);
    c.prefix = a.is_v4() ? 96 + prefix : prefix;
    return c;
}

ip::address plainAddress(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

bool isTrustedProxy(const ip::address& a, const std::vector<Cidr>& trustedProxies) {
    return trusted(plainAddress(a), trustedProxies);
}

ip::address clientAddress(const ip::address& peer, const Request& r,
                          const std::vector<Cidr>& trustedProxies) {
    ip::address client = plainAddress(peer);
    if (!trusted(client, trustedProxies)) return client;
    // Every X-Forwarded-For field, in order, as one list, read from its right end.
    std::vector<std::string_view> entries;
    auto [it, end] = r.equal_range("X-Forwarded-For");
    for (; it != end; ++it) {
        std::string_view list = it->value();
        while (true) {
            const auto comma = list.find(',');
            // These are views into the request's header, good only while r is unchanged. An empty
            // entry, as after a trailing comma, is kept and ends the walk below.
            entries.push_back(list.substr(0, comma));
            if (comma == std::string_view::npos) break;
            list.remove_prefix(comma + 1);
        }
    }
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        const auto a = forwardedAddress(*e);
        if (!a) return client;  // garbage: stop at the last proxy that spoke
        client = *a;
        // Entries further left came from a sender outside the blocks, who can write anything
        // there.
        if (!trusted(client, trustedProxies)) return client;
    }
    // Every entry lies in a block: the leftmost one stands, or the peer if there was no header.
    return client;
}

}  // namespace proxy
