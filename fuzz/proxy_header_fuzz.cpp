// Arbitrary bytes at the start of a connection from a trusted proxy, as the PROXY header reader
// hands them to the parser: a copy of exactly the input, so that the sanitizer catches any read
// past its end. What must hold:
//   - the result is decided from the input alone: a whole header is at most the input, and at
//     most PROXY_HEADER_MAX_LENGTH bytes; bytes behind it change nothing;
//   - a longer input never takes back a decision: NotAProxyHeader, a malformed header and a
//     parsed one stay what they are with more bytes behind them, and a prefix of a parsed
//     header needs more;
//   - a header with addresses, built again in both versions, parses back to the same ends;
//   - a malformed header says why.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/property.hpp"
#include "proxy/admission/proxy_header.hpp"

namespace {

using proxy::MalformedProxyHeader;
using proxy::NotAProxyHeader;
using proxy::ParsedProxyHeader;
using proxy::ProxyHeaderNeedMore;

void checkRebuilt(const ParsedProxyHeader& h) {
    for (const std::string& built : {proxy::proxyHeaderV1(*h.source, *h.destination),
                                     proxy::proxyHeaderV2(*h.source, *h.destination)}) {
        const auto again = proxy::parseProxyHeader(built);
        const auto* p = std::get_if<ParsedProxyHeader>(&again);
        FUZZ_CHECK(p != nullptr, "a built header parses");
        FUZZ_CHECK(p->length == built.size(), "a built header is parsed whole");
        FUZZ_CHECK(p->source && p->destination, "a built header names both ends");
        // The builders tell an IPv4-mapped address as IPv4, so compare what both mean.
        const auto same = [](const boost::asio::ip::tcp::endpoint& a,
                             const boost::asio::ip::tcp::endpoint& b) {
            const auto plain = [](const boost::asio::ip::address& x) {
                if (x.is_v6() && x.to_v6().is_v4_mapped()) {
                    return boost::asio::ip::address(
                        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, x.to_v6()));
                }
                return x;
            };
            return plain(a.address()) == plain(b.address()) && a.port() == b.port();
        };
        FUZZ_CHECK(same(*p->source, *h.source), "a rebuilt header keeps the source");
        FUZZ_CHECK(same(*p->destination, *h.destination),
                   "a rebuilt header keeps the destination");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A buffer of exactly the input's size, so that a read beyond it is a finding.
    const std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    std::copy(data, data + size, copy.get());
    const std::string_view bytes(copy.get(), size);

    const proxy::ProxyHeaderResult result = proxy::parseProxyHeader(bytes);
    if (const auto* bad = std::get_if<MalformedProxyHeader>(&result)) {
        FUZZ_CHECK(!bad->reason.empty(), "a malformed header says why");
    }
    // The same bytes with one more behind them.
    std::string longer(bytes);
    longer.push_back('\x00');
    const proxy::ProxyHeaderResult extended = proxy::parseProxyHeader(longer);
    if (!std::holds_alternative<ProxyHeaderNeedMore>(result)) {
        FUZZ_CHECK(extended.index() == result.index(), "more bytes never take back a decision");
    }
    const auto* h = std::get_if<ParsedProxyHeader>(&result);
    if (h == nullptr) return 0;
    FUZZ_CHECK(h->length > 0 && h->length <= size, "a header is within the input");
    FUZZ_CHECK(h->length <= proxy::PROXY_HEADER_MAX_LENGTH, "a header is within the bound");
    FUZZ_CHECK(h->source.has_value() == h->destination.has_value(),
               "a header names both ends or neither");
    const auto* e = std::get_if<ParsedProxyHeader>(&extended);
    FUZZ_CHECK(e->length == h->length && e->source == h->source &&
                   e->destination == h->destination,
               "bytes behind a header change nothing");
    if (h->length > 0) {
        FUZZ_CHECK(std::holds_alternative<ProxyHeaderNeedMore>(
                       proxy::parseProxyHeader(bytes.substr(0, h->length - 1))),
                   "a header cut short needs more");
    }
    if (h->source) checkRebuilt(*h);
    return 0;
}
