/*
 * Checks how address blocks are parsed and matched, and how a connection's client address is
 * worked out from its peer, its X-Forwarded-For headers and the trusted blocks. The first test
 * feeds text to parseCidr and asks each parsed block about sample addresses. The second builds a
 * request and a list of trusted blocks for each row and compares the result of clientAddress as
 * text. It parses its blocks with the same parseCidr, so a fault in parsing can show up in both
 * tests.
 */
#include "proxy/admission/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace ip = boost::asio::ip;
using proxy::Cidr;
using proxy::parseCidr;

TEST(Cidr, ParsesBlocksAndBareAddressesAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool valid;
        std::vector<std::pair<const char*, bool>> contains;
    };
    const Case cases[] = {
        {"10.0.0.0/8", true, {{"10.1.2.3", true}, {"11.0.0.1", false}, {"::ffff:10.9.9.9", true}}},
        {"127.0.0.1", true, {{"127.0.0.1", true}, {"127.0.0.2", false}}},
        {"192.168.1.128/25", true, {{"192.168.1.200", true}, {"192.168.1.100", false}}},
        {"0.0.0.0/0", true, {{"203.0.113.9", true}, {"2001:db8::1", false}}},
        {"2001:db8::/32", true, {{"2001:db8:1::5", true}, {"2001:db9::1", false}}},
        {"::1", true, {{"::1", true}, {"127.0.0.1", false}}},
        {"::/0", true, {{"2001:db8::1", true}, {"10.0.0.1", true}}},
        {"10.0.0.0/33", false, {}},
        {"2001:db8::/129", false, {}},
        {"10.0.0.0/", false, {}},
        {"10.0.0.0/x", false, {}},
        {"nonsense", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto cidr = parseCidr(c.text);
        // A wrong verdict ends the test here, before the loop could reach into a block that was
        // never parsed. Refused rows list no addresses, so they never touch cidr.
        ASSERT_EQ(cidr.has_value(), c.valid);
        for (const auto& [address, inside] : c.contains) {
            EXPECT_EQ(cidr->contains(ip::make_address(address)), inside) << address;
        }
    }
}

// The client is the right-most address of X-Forwarded-For that is not a trusted proxy, and only a
// trusted peer's header counts.
TEST(ClientAddress, IsThePeerOrWhatTrustedProxiesForwardFor) {
    struct Case {
        const char* name;
        const char* peer;
        std::vector<const char*> forwardedFor;  // one entry per header
        std::vector<const char*> trusted;
        const char* client;
    };
    const Case cases[] = {
        {"no trusted proxy: the header is ignored", "127.0.0.1", {"203.0.113.1"}, {}, "127.0.0.1"},
        {"an untrusted peer's header is ignored", "198.51.100.7", {"203.0.113.1"}, {"127.0.0.0/8"},
         "198.51.100.7"},
        {"a trusted peer names the client", "127.0.0.1", {"203.0.113.1"}, {"127.0.0.0/8"},
         "203.0.113.1"},
        {"the right-most untrusted entry", "127.0.0.1", {"192.0.2.1, 198.51.100.9, 127.0.0.5"},
         {"127.0.0.0/8"}, "198.51.100.9"},
        {"several headers are one list", "127.0.0.1", {"192.0.2.1", "198.51.100.9"},
         {"127.0.0.0/8"}, "198.51.100.9"},
        {"a chain of trusted proxies", "10.0.0.1", {"203.0.113.4, 10.0.0.7"},
         {"10.0.0.0/8"}, "203.0.113.4"},
        {"a trusted peer without the header", "127.0.0.1", {}, {"127.0.0.0/8"}, "127.0.0.1"},
        {"garbage stops at the last trusted hop", "127.0.0.1", {"nonsense"}, {"127.0.0.0/8"},
         "127.0.0.1"},
        {"an IPv4 entry with a port", "127.0.0.1", {"203.0.113.1:5555"}, {"127.0.0.0/8"},
         "203.0.113.1"},
        {"an IPv6 entry in brackets", "::1", {"[2001:db8::7]:443"}, {"::1"}, "2001:db8::7"},
        {"a bare IPv6 entry", "::1", {"2001:db8::8"}, {"::1"}, "2001:db8::8"},
        {"an IPv4-mapped peer counts as IPv4", "::ffff:127.0.0.1", {"203.0.113.2"},
         {"127.0.0.1"}, "203.0.113.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        proxy::Request r;
        for (const char* h : c.forwardedFor) r.insert("X-Forwarded-For", h);
        std::vector<Cidr> trusted;
        // Each trusted text in the table has to be one that parseCidr accepts, since its result is
        // dereferenced directly.
        for (const char* t : c.trusted) trusted.push_back(*parseCidr(t));
        EXPECT_EQ(proxy::clientAddress(ip::make_address(c.peer), r, trusted).to_string(), c.client);
    }
}

}  // namespace
