/*
 * Tells from the first bytes of a connection whether they are a PROXY header, reads one in either
 * form, and writes such headers for outgoing connections. parseProxyHeader compares the bytes with
 * the two signatures and hands them to parseV1 or parseV2, which check field by field and return
 * the first failure they meet. Nothing is kept between calls: after a ProxyHeaderNeedMore the
 * caller passes all bytes again from the first one, with more behind them. Both builders go
 * through oneFamily first, since either form names a single family for both ends.
 */
#include "proxy/admission/proxy_header.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "proxy/net_names.hpp"

namespace proxy {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view V1_SIGNATURE = "PROXY ";
// The length is given because the fifth byte is a NUL: measured as a C string, the signature would
// end after four bytes.
constexpr std::string_view V2_SIGNATURE{"\r\n\r\n\0\r\nQUIT\n", 12};

constexpr unsigned V2_VERSION = 0x2;
constexpr unsigned V2_LOCAL = 0x0;
constexpr unsigned V2_PROXY = 0x1;
constexpr unsigned char V2_UNSPEC = 0x00;
constexpr unsigned char V2_INET_STREAM = 0x11;
constexpr unsigned char V2_INET6_STREAM = 0x21;
constexpr std::size_t V2_INET_BLOCK = 12;   // two addresses of 4 bytes, two ports
constexpr std::size_t V2_INET6_BLOCK = 36;  // two addresses of 16 bytes, two ports

// Whether `bytes` could still become `signature`: all it has so far matches.
bool mayBecome(std::string_view bytes, std::string_view signature) {
    // Comparing the shorter length lets a partial signature match. Empty input would match both
    // signatures, so parseProxyHeader deals with it first.
    const std::size_t n = std::min(bytes.size(), signature.size());
    return bytes.substr(0, n) == signature.substr(0, n);
}

MalformedProxyHeader malformed(std::string reason) { return {std::move(reason)}; }

// Adjacent separators give empty fields, so "1..2" becomes "1", "" and "2", and a doubled
// separator shows in the count. Empty text gives one empty field, so the first element exists for
// any input. The fields are views into `text` and live no longer than its bytes.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    while (true) {
        const auto at = text.find(separator);
        fields.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return fields;
        text.remove_prefix(at + 1);
    }
}

// A decimal of 1 to `digits` digits without a leading zero (bar "0" itself), at most `most`.
std::optional<unsigned> canonicalDecimal(std::string_view text, std::size_t digits,
                                         unsigned most) {
    // Bounding the digits first keeps the sum below from overflowing: callers allow at most 5, so
    // it stays within 99999.
    if (text.empty() || text.size() > digits || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > most) return std::nullopt;
    return value;
}

std::optional<ip::address> v1Address(std::string_view text, bool v6) {
    if (!v6) {
        const auto parts = split(text, '.');
        if (parts.size() != 4) return std::nullopt;
        ip::address_v4::bytes_type b{};
        for (std::size_t i = 0; i < 4; ++i) {
            const auto octet = canonicalDecimal(parts[i], 3, 255);
            if (!octet) return std::nullopt;
            b[i] = static_cast<unsigned char>(*octet);
        }
        return ip::address_v4(b);
    }
    // Hex digits, colons and the dots of an embedded IPv4 address; no zone, no brackets.
    if (text.empty() || text.size() > 45 ||
        text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
        // The limit of 45 is the longest IPv6 text, six groups of four digits with colons (30) and
        // a dotted IPv4 tail (15). Without '%' among the characters, no zone gets as far as Asio's
        // parser.
        return std::nullopt;
    }
    boost::system::error_code ec;
    const ip::address_v6 a = ip::make_address_v6(std::string(text), ec);
    if (ec) return std::nullopt;
    return a;
}

ProxyHeaderResult parseV1(std::string_view bytes) {
    // The line must end within this window; the client's own bytes may already follow it and are
    // not judged.
    const std::string_view window = bytes.substr(0, PROXY_V1_MAX_LENGTH);
    const auto cr = window.find('\r');
    const auto lf = window.find('\n');
    // A bare LF is refused at once, since no later byte could mend the line.
    if (lf != std::string_view::npos && (cr == std::string_view::npos || lf < cr)) {
        return malformed("version 1 line ends without CR");
    }
    if (cr == std::string_view::npos) {
        if (window.size() == PROXY_V1_MAX_LENGTH) return malformed("version 1 line over 107 bytes");
        return ProxyHeaderNeedMore{};
    }
    // The CR is the last byte seen. In a full window its LF would be byte 108, so that is refused;
    // otherwise the LF may still come. Past this test, reading the byte after the CR stays in
    // range.
    if (cr + 1 == window.size()) {
        if (window.size() == PROXY_V1_MAX_LENGTH) return malformed("version 1 line over 107 bytes");
        return ProxyHeaderNeedMore{};
    }
    if (window[cr + 1] != '\n') return malformed("version 1 line has a CR without LF");
    const std::size_t length = cr + 2;
    // The signature holds no CR, so `cr` is at least 6 and the subtraction cannot wrap. For "PROXY
    // UNKNOWN\r\n", `cr` is 13, `length` 15 and `line` the 7 characters between.
    const std::string_view line = window.substr(V1_SIGNATURE.size(), cr - V1_SIGNATURE.size());
    if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) {
        // What follows UNKNOWN says nothing the bridge may use.
        return ParsedProxyHeader{length, std::nullopt, std::nullopt};
    }
    const auto fields = split(line, ' ');
    if (fields[0] != "TCP4" && fields[0] != "TCP6") {
        return malformed("version 1 protocol is not TCP4, TCP6 or UNKNOWN");
    }
    // A doubled or trailing space adds an empty field and is refused here.
    if (fields.size() != 5) return malformed("version 1 line has not 5 fields after PROXY");
    const bool v6 = fields[0] == "TCP6";
    const auto source = v1Address(fields[1], v6);
    const auto destination = v1Address(fields[2], v6);
    if (!source || !destination) {
        return malformed(v6 ? "version 1 address is not IPv6" : "version 1 address is not IPv4");
    }
    const auto sourcePort = canonicalDecimal(fields[3], 5, 65535);
    const auto destinationPort = canonicalDecimal(fields[4], 5, 65535);
    if (!sourcePort || !destinationPort) return malformed("version 1 port is not 0 to 65535");
    return ParsedProxyHeader{
        length, tcp::endpoint(*source, static_cast<std::uint16_t>(*sourcePort)),
        tcp::endpoint(*destination, static_cast<std::uint16_t>(*destinationPort))};
}

std::uint16_t bigEndian16(std::string_view at) {
    // The casts come before the shift because char may be signed, and a byte from 0x80 up would
    // spread its sign bits. Bytes 0x01 0xBB give 256 + 187 = 443.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(at[0]) << 8) |
                                      static_cast<unsigned char>(at[1]));
}

// Needs at least N bytes at `at`: the copy checks nothing, so parseV2 compares the block's length
// first.
template <std::size_t N>
std::array<unsigned char, N> bytesAt(std::string_view at) {
    std::array<unsigned char, N> out{};
    std::copy_n(at.begin(), N, out.begin());
    return out;
}

ProxyHeaderResult parseV2(std::string_view bytes) {
    if (bytes.size() < PROXY_V2_FIXED_LENGTH) return ProxyHeaderNeedMore{};
    const auto versionCommand = static_cast<unsigned char>(bytes[12]);
    const auto familyTransport = static_cast<unsigned char>(bytes[13]);
    const std::size_t block = bigEndian16(bytes.substr(14, 2));
    // The high four bits are the version and the low four the command: 0x21 is version 2, PROXY.
    if ((versionCommand >> 4) != V2_VERSION) return malformed("version 2 signature, version not 2");
    const unsigned command = versionCommand & 0x0F;
    if (command != V2_LOCAL && command != V2_PROXY) {
        return malformed("version 2 command is neither LOCAL nor PROXY");
    }
    // Judged by the announced length, before waiting for the block: a caller whose buffer holds
    // PROXY_HEADER_MAX_LENGTH bytes is never told to wait for more than fit.
    if (block > PROXY_V2_MAX_BLOCK) {
        return malformed("version 2 header over " + std::to_string(PROXY_HEADER_MAX_LENGTH) +
                         " bytes");
    }
    const std::size_t length = PROXY_V2_FIXED_LENGTH + block;
    if (bytes.size() < length) return ProxyHeaderNeedMore{};
    // A LOCAL connection is the balancer's own: whatever addresses it names are not a client's.
    if (command == V2_LOCAL || familyTransport == V2_UNSPEC) {
        return ParsedProxyHeader{length, std::nullopt, std::nullopt};
    }
    const std::string_view addresses = bytes.substr(PROXY_V2_FIXED_LENGTH, block);
    if (familyTransport == V2_INET_STREAM) {
        if (block < V2_INET_BLOCK) return malformed("version 2 length short of IPv4 addresses");
        // Source address at 0, destination at 4, ports at 8 and 10. A block longer than 12 bytes
        // is accepted, and `length` carries the caller past the rest.
        return ParsedProxyHeader{
            length, tcp::endpoint(ip::address_v4(bytesAt<4>(addresses)), bigEndian16(addresses.substr(8))),
            tcp::endpoint(ip::address_v4(bytesAt<4>(addresses.substr(4))),
                          bigEndian16(addresses.substr(10)))};
    }
    if (familyTransport == V2_INET6_STREAM) {
        if (block < V2_INET6_BLOCK) return malformed("version 2 length short of IPv6 addresses");
        // The same order with 16-byte addresses: destination at 16, ports at 32 and 34.
        return ParsedProxyHeader{
            length,
            tcp::endpoint(ip::address_v6(bytesAt<16>(addresses)), bigEndian16(addresses.substr(32))),
            tcp::endpoint(ip::address_v6(bytesAt<16>(addresses.substr(16))),
                          bigEndian16(addresses.substr(34)))};
    }
    return malformed("version 2 family is not TCP over IPv4 or IPv6");
}

// An IPv4-mapped IPv6 address as the IPv4 one, as a dual-stack listener's peers are told.
ip::address plain(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

// Both ends in one family, as the builders tell them.
std::pair<ip::address, ip::address> oneFamily(const tcp::endpoint& source,
                                              const tcp::endpoint& destination) {
    const ip::address s = plain(source.address());
    const ip::address d = plain(destination.address());
    const auto asV6 = [](const ip::address& a) {
        // Without a zone, which neither form can carry.
        return a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4())
                         : ip::address_v6(a.to_v6().to_bytes());
    };
    if (s.is_v4() && d.is_v4()) return {s, d};
    return {asV6(s), asV6(d)};
}

void putBigEndian16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}

template <std::size_t N>
void putBytes(std::string& out, const std::array<unsigned char, N>& b) {
    out.append(reinterpret_cast<const char*>(b.data()), N);
}

}  // namespace

ProxyHeaderResult parseProxyHeader(std::string_view bytes) {
    if (bytes.empty()) return ProxyHeaderNeedMore{};
    const bool v1 = mayBecome(bytes, V1_SIGNATURE);
    const bool v2 = mayBecome(bytes, V2_SIGNATURE);
    // The signatures differ in their first byte, so at most one still matches here. "P" alone asks
    // for more, while "PO" of a POST request is already no header.
    if (!v1 && !v2) return NotAProxyHeader{};
    if (v1 && bytes.size() < V1_SIGNATURE.size()) return ProxyHeaderNeedMore{};
    if (v2 && bytes.size() < V2_SIGNATURE.size()) return ProxyHeaderNeedMore{};
    return v1 ? parseV1(bytes) : parseV2(bytes);
}

std::string proxyHeaderV1(const tcp::endpoint& source, const tcp::endpoint& destination) {
    const auto [s, d] = oneFamily(source, destination);
    // The family of `s` speaks for both ends, as oneFamily returns them alike.
    return std::string("PROXY ") + (s.is_v4() ? "TCP4 " : "TCP6 ") + s.to_string() + " " +
           d.to_string() + " " + std::to_string(source.port()) + " " +
           std::to_string(destination.port()) + "\r\n";
}

std::string proxyHeaderV2(const tcp::endpoint& source, const tcp::endpoint& destination) {
    const auto [s, d] = oneFamily(source, destination);
    std::string out(V2_SIGNATURE);
    // Version and command share a byte: 2 << 4 | 1 is 0x21.
    out.push_back(static_cast<char>((V2_VERSION << 4) | V2_PROXY));
    out.push_back(static_cast<char>(s.is_v4() ? V2_INET_STREAM : V2_INET6_STREAM));
    // The length leaves out the 16 fixed bytes, so the whole header is 28 bytes for IPv4 and 52
    // for IPv6.
    putBigEndian16(out, static_cast<std::uint16_t>(s.is_v4() ? V2_INET_BLOCK : V2_INET6_BLOCK));
    if (s.is_v4()) {
        putBytes(out, s.to_v4().to_bytes());
        putBytes(out, d.to_v4().to_bytes());
    } else {
        putBytes(out, s.to_v6().to_bytes());
        putBytes(out, d.to_v6().to_bytes());
    }
    // The ports follow both addresses, the order in which parseV2 reads them.
    putBigEndian16(out, source.port());
    putBigEndian16(out, destination.port());
    return out;
}

}  // namespace proxy
