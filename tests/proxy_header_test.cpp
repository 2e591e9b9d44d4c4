/*
 * Checks the parser and the builders of PROXY protocol headers, versions 1 and 2, against bytes
 * written out by hand. One table of well-formed headers serves two tests: each row must parse to
 * its length and ends, and each shorter prefix of it must ask for more. The first test adds rows
 * that are malformed, unfinished or no header at all. The last test goes the other way, building
 * headers from endpoints and parsing them back. Results are compared as a Kind and as endpoint
 * text, so that a table row can state them plainly.
 */
#include "proxy/admission/proxy_header.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;
using namespace std::string_literals;

// The `s` suffix keeps the NUL in the middle: as a plain C string the signature would end after
// four of its 12 bytes.
const std::string V2_SIGNATURE = "\r\n\r\n\0\r\nQUIT\n"s;

// A version-2 header: the signature, then `rest` (version and command, family, length, block).
std::string v2(const std::string& rest) { return V2_SIGNATURE + rest; }

// The length field 0x000C is 12: two addresses of 4 bytes and two ports of 2, in network order
// (0xDC04 is 56324). With the 12 bytes of signature and 4 fixed ones, the header has 28.
const std::string V2_INET = v2("\x21\x11\x00\x0C"s + "\xCB\x00\x71\x07"s + "\xC0\x00\x02\x01"s +
                               "\xDC\x04"s + "\x01\xBB"s);  // 203.0.113.7:56324 -> 192.0.2.1:443
// Here the block has 0x24, or 36, bytes: two addresses of 16 (4 + 11 zeros + 1) and two ports, 1
// and 65535. The whole header has 52.
const std::string V2_INET6 =
    v2("\x21\x21\x00\x24"s + "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s +
       "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x02"s + "\x00\x01"s + "\xFF\xFF"s);

// The two bytes of a version-2 length field, high byte first: 536 gives 0x02 0x18. `n` must fit in
// 16 bits, as higher bits are lost.
std::string v2Length(std::size_t n) {
    return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

// The order must be that of the alternatives in proxy::ProxyHeaderResult, because kindOf casts the
// variant's index to this type. A change of either order has to be made in both.
enum class Kind { NeedMore, NotAHeader, Malformed, Parsed };

Kind kindOf(const proxy::ProxyHeaderResult& r) { return static_cast<Kind>(r.index()); }

// An endpoint as the tables write it, an IPv6 address in brackets to set it apart from the port.
// An absent endpoint gives "none", the default in Case, so a row for a header that carries no
// usable addresses can leave both out.
std::string text(const std::optional<tcp::endpoint>& e) {
    if (!e) return "none";
    const auto a = e->address();
    return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
           std::to_string(e->port());
}

// One row: the input and what the parser must make of it. The fields after `kind` are compared for
// Parsed rows alone, so other rows leave them at their defaults.
struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
    // Counts the header alone, not what follows it in `bytes`: V2_INET with three bytes of TLS
    // behind it still has 28.
    std::size_t length = 0;  // of a parsed header
    const char* source = "none";
    const char* destination = "none";
};

// Well-formed headers, among them the extremes: the longest version-1 line with addresses has 104
// bytes, and the largest version-2 block accepted has 536, of which 12 are addresses and ports and
// 524 filler, 552 with the 16 bytes before it. A block that is skipped still counts: LOCAL with 12
// bytes of addresses has length 28 but no ends. In the TLV row "abcd" is a literal of its own,
// because a hex escape right before it would swallow those letters as digits.
const std::vector<Case>& goodHeaders() {
    static const std::vector<Case> cases = {
        {"v1 TCP4", "PROXY TCP4 203.0.113.7 192.0.2.1 56324 443\r\n", Kind::Parsed, 44,
         "203.0.113.7:56324", "192.0.2.1:443"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 1 65535\r\n", Kind::Parsed, 44,
         "[2001:db8::1]:1", "[2001:db8::2]:65535"},
        {"v1 zeros", "PROXY TCP4 0.0.0.0 255.255.255.255 0 0\r\n", Kind::Parsed, 40,
         "0.0.0.0:0", "255.255.255.255:0"},
        {"v1 longest line",
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
         "65535 65535\r\n",
         Kind::Parsed, 104, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535",
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", Kind::Parsed, 15},
        {"v1 UNKNOWN with what it ignores", "PROXY UNKNOWN ffff:: 1.2.3.4 5 6\r\n", Kind::Parsed,
         34},
        {"v2 PROXY IPv4", V2_INET, Kind::Parsed, 28, "203.0.113.7:56324", "192.0.2.1:443"},
        {"v2 PROXY IPv6", V2_INET6, Kind::Parsed, 52, "[2001:db8::1]:1", "[2001:db8::2]:65535"},
        {"v2 LOCAL", v2("\x20\x00\x00\x00"s), Kind::Parsed, 16},
        {"v2 LOCAL naming addresses", v2("\x20\x11\x00\x0C"s + std::string(12, '\x7F')),
         Kind::Parsed, 28},
        {"v2 PROXY UNSPEC", v2("\x21\x00\x00\x00"s), Kind::Parsed, 16},
        {"v2 TLVs skipped",
         v2("\x21\x11\x00\x13"s + "\x0A\x00\x00\x01"s + "\x0A\x00\x00\x02"s + "\x00\x50"s +
            "\x00\x51"s + "\x04\x00\x04"s + "abcd"),
         Kind::Parsed, 35, "10.0.0.1:80", "10.0.0.2:81"},
        {"v2 longest block",
         v2("\x21\x11"s + v2Length(536) + "\x0A\x00\x00\x01"s + "\x0A\x00\x00\x02"s +
            "\x00\x50"s + "\x00\x51"s + std::string(524, '\0')),
         Kind::Parsed, 552, "10.0.0.1:80", "10.0.0.2:81"},
    };
    return cases;
}

// The rows at the limits matter most. "PROXY UNKNOWN " has 14 bytes, so 93 more make 107 without a
// CRLF, which must be refused rather than awaited; with 92 and a CRLF the line ends at byte 108,
// one too many. Several version-2 rows announce a block but carry none of it: their fixed bytes
// are already wrong, so the answer must be Malformed and not NeedMore.
TEST(ProxyHeader, ParsesTellsApartAndRefusesAsATableSays) {
    // A copy, as the shared table must stay free of the rows added below: the truncation test
    // expects each of its rows to be a good header.
    std::vector<Case> cases = goodHeaders();
    const std::vector<Case> more = {
        // What follows a header is not its own.
        {"v1 then a request", "PROXY TCP4 10.0.0.1 10.0.0.2 1 2\r\nGET / HTTP/1.1\r\n",
         Kind::Parsed, 34, "10.0.0.1:1", "10.0.0.2:2"},
        {"v2 then TLS", V2_INET + "\x16\x03\x01"s, Kind::Parsed, 28, "203.0.113.7:56324",
         "192.0.2.1:443"},
        // Not a header, told from the first byte that differs from both signatures.
        {"an HTTP request", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", Kind::NotAHeader},
        {"its first byte alone", "G", Kind::NotAHeader},
        {"a TLS ClientHello", "\x16\x03\x01\x02\x00\x01\x00\x01\xFC\x03\x03"s, Kind::NotAHeader},
        {"its first byte alone", "\x16", Kind::NotAHeader},
        {"a method that starts like it", "PROPFIND / HTTP/1.1\r\n", Kind::NotAHeader},
        {"PROXY without its space", "PROXY\r\n", Kind::NotAHeader},
        {"a v2 signature that goes astray", "\r\n\r\nGET", Kind::NotAHeader},
        {"a blank line", "\r\n\r\n\r\n", Kind::NotAHeader},
        // Nothing yet, or a signature's start.
        {"nothing", "", Kind::NeedMore},
        {"PRO", "PRO", Kind::NeedMore},
        {"v2 signature start", "\r\n\r\n\0\r"s, Kind::NeedMore},
        // Malformed version 1.
        {"v1 leading zero in an address", "PROXY TCP4 010.0.0.1 10.0.0.2 1 2\r\n",
         Kind::Malformed},
        {"v1 octet over 255", "PROXY TCP4 256.0.0.1 10.0.0.2 1 2\r\n", Kind::Malformed},
        {"v1 three octets", "PROXY TCP4 10.0.1 10.0.0.2 1 2\r\n", Kind::Malformed},
        {"v1 leading zero in a port", "PROXY TCP4 10.0.0.1 10.0.0.2 01 2\r\n", Kind::Malformed},
        {"v1 port over 65535", "PROXY TCP4 10.0.0.1 10.0.0.2 1 65536\r\n", Kind::Malformed},
        {"v1 port with a sign", "PROXY TCP4 10.0.0.1 10.0.0.2 +1 2\r\n", Kind::Malformed},
        {"v1 two spaces", "PROXY TCP4 10.0.0.1  10.0.0.2 1 2\r\n", Kind::Malformed},
        {"v1 trailing space", "PROXY TCP4 10.0.0.1 10.0.0.2 1 2 \r\n", Kind::Malformed},
        {"v1 a field short", "PROXY TCP4 10.0.0.1 10.0.0.2 1\r\n", Kind::Malformed},
        {"v1 a field over", "PROXY TCP4 10.0.0.1 10.0.0.2 1 2 3\r\n", Kind::Malformed},
        {"v1 tab for a space", "PROXY TCP4\t10.0.0.1 10.0.0.2 1 2\r\n", Kind::Malformed},
        {"v1 bare LF", "PROXY TCP4 10.0.0.1 10.0.0.2 1 2\n", Kind::Malformed},
        {"v1 CR without LF", "PROXY TCP4 10.0.0.1 10.0.0.2 1 2\rX", Kind::Malformed},
        {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", Kind::Malformed},
        {"v1 IPv4 under TCP6", "PROXY TCP6 10.0.0.1 10.0.0.2 1 2\r\n", Kind::Malformed},
        {"v1 IPv6 zone", "PROXY TCP6 fe80::1%eth0 fe80::2 1 2\r\n", Kind::Malformed},
        {"v1 IPv6 in brackets", "PROXY TCP6 [::1] [::1] 1 2\r\n", Kind::Malformed},
        {"v1 another protocol", "PROXY UDP4 10.0.0.1 10.0.0.2 1 2\r\n", Kind::Malformed},
        {"v1 lower case", "PROXY tcp4 10.0.0.1 10.0.0.2 1 2\r\n", Kind::Malformed},
        {"v1 no CRLF within 107 bytes", "PROXY UNKNOWN " + std::string(93, 'a'),
         Kind::Malformed},
        {"v1 CRLF at byte 108", "PROXY UNKNOWN " + std::string(92, 'a') + "\r\n",
         Kind::Malformed},
        // Malformed version 2, the length over the bound told from the 16 fixed bytes alone.
        {"v2 version 1", v2("\x11\x11\x00\x0C"s), Kind::Malformed},
        {"v2 command 2", v2("\x22\x11\x00\x0C"s), Kind::Malformed},
        {"v2 over the bound", v2("\x21\x11"s + v2Length(537)), Kind::Malformed},
        {"v2 longest length field", v2("\x21\x11\xFF\xFF"s), Kind::Malformed},
        {"v2 IPv4 block short", v2("\x21\x11\x00\x08"s + std::string(8, '\1')), Kind::Malformed},
        {"v2 IPv6 block short", v2("\x21\x21\x00\x0C"s + std::string(12, '\1')),
         Kind::Malformed},
        {"v2 UDP", v2("\x21\x12\x00\x0C"s + std::string(12, '\1')), Kind::Malformed},
        {"v2 UNIX", v2("\x21\x31\x00\xD8"s + std::string(216, '\1')), Kind::Malformed},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const proxy::ProxyHeaderResult r = proxy::parseProxyHeader(c.bytes);
        // A wrong kind ends the test here, since the checks below look only at the alternative the
        // result holds and would pass over a mismatch.
        ASSERT_EQ(kindOf(r), c.kind);
        if (const auto* bad = std::get_if<proxy::MalformedProxyHeader>(&r)) {
            EXPECT_FALSE(bad->reason.empty());
        }
        if (const auto* h = std::get_if<proxy::ParsedProxyHeader>(&r)) {
            EXPECT_EQ(h->length, c.length);
            EXPECT_EQ(text(h->source), c.source);
            EXPECT_EQ(text(h->destination), c.destination);
        }
    }
}

// A header that has not all arrived is awaited, never taken for something else.
TEST(ProxyHeader, EveryTruncationOfAGoodHeaderNeedsMore) {
    for (const Case& c : goodHeaders()) {
        SCOPED_TRACE(c.name);
        // Starts with no bytes at all and stops one short of the whole header, whose parsing the
        // table test covers.
        for (std::size_t n = 0; n < c.length; ++n) {
            EXPECT_EQ(kindOf(proxy::parseProxyHeader(c.bytes.substr(0, n))), Kind::NeedMore) << n;
        }
    }
}

// make_address throws on text that is no address, so a typing error in a table fails the test.
tcp::endpoint at(const char* address, unsigned short port) {
    return {ip::make_address(address), port};
}

TEST(ProxyHeader, BuiltHeadersParseBackToTheirEndsInOneFamily) {
    const struct {
        const char* name;
        tcp::endpoint source, destination;
        const char* v1;
        const char* parsedSource;
        const char* parsedDestination;
    } cases[] = {
        {"IPv4", at("203.0.113.7", 56324), at("192.0.2.1", 443),
         "PROXY TCP4 203.0.113.7 192.0.2.1 56324 443\r\n", "203.0.113.7:56324", "192.0.2.1:443"},
        {"IPv6", at("2001:db8::1", 1), at("2001:db8::2", 65535),
         "PROXY TCP6 2001:db8::1 2001:db8::2 1 65535\r\n", "[2001:db8::1]:1",
         "[2001:db8::2]:65535"},
        // A dual-stack listener sees IPv4 clients at IPv4-mapped addresses: still IPv4.
        {"IPv4-mapped counts as IPv4", at("::ffff:203.0.113.7", 0), at("::ffff:127.0.0.1", 8000),
         "PROXY TCP4 203.0.113.7 127.0.0.1 0 8000\r\n", "203.0.113.7:0", "127.0.0.1:8000"},
        {"mixed: the IPv4 end mapped", at("203.0.113.7", 5), at("2001:db8::2", 443),
         "PROXY TCP6 ::ffff:203.0.113.7 2001:db8::2 5 443\r\n", "[::ffff:203.0.113.7]:5",
         "[2001:db8::2]:443"},
        {"a zone is left out", at("fe80::1%1", 7), at("fe80::2", 8),
         "PROXY TCP6 fe80::1 fe80::2 7 8\r\n", "[fe80::1]:7", "[fe80::2]:8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string v1 = proxy::proxyHeaderV1(c.source, c.destination);
        EXPECT_EQ(v1, c.v1);
        for (const std::string& header : {v1, proxy::proxyHeaderV2(c.source, c.destination)}) {
            // The bytes added behind the header show that the parsed length stops at its end.
            const auto r = proxy::parseProxyHeader(header + "GET");
            const auto* h = std::get_if<proxy::ParsedProxyHeader>(&r);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->length, header.size());
            EXPECT_EQ(text(h->source), c.parsedSource);
            EXPECT_EQ(text(h->destination), c.parsedDestination);
        }
    }
    // Compared with the handwritten bytes too, because a round trip alone would not notice a
    // mistake that builder and parser share.
    EXPECT_EQ(proxy::proxyHeaderV2(at("203.0.113.7", 56324), at("192.0.2.1", 443)), V2_INET);
}

}  // namespace
