/*
 * Pins how the bridge answers WebSocket upgrade requests, good and bad, by calling the proxy's
 * functions directly, with no socket involved. The handshake tables describe a request as changes
 * to one valid set of fields; request() builds it, and checkHandshake, wsChecker or
 * normalizedForAccept judges or rewrites it. Bytes that are not yet a request go through
 * verdictOnParsing, which runs a Beast parser and hands its error and the unread rest to
 * malformedRequestVerdict. The tables run row by row under SCOPED_TRACE, so a failure names the
 * row that broke.
 */
#include "proxy/admission/handshake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using proxy::Request;
namespace http = boost::beast::http;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The baseline must be accepted as it stands, with no origin listed: a row expecting a refusal
// then owes it to its own changes. Host carries a port because the Origin rows compare host and
// port together.
const Fields GOOD = {
    {"Host", "bridge.example:8000"},
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

// GOOD with `changes` applied: a field named here replaces it, an empty value removes it, and
// "+Name" adds one more occurrence.
Request request(const Fields& changes, http::verb method = http::verb::get) {
    // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
    Request r{method, "/any/path", 11};
    for (const auto& [name, value] : GOOD) r.set(name, value);
    // The changes apply in the order given: {"Connection", "keep-alive"} followed by
    // {"+Connection", "upgrade"} first replaces the baseline's field and then adds a second one
    // behind it.
    for (const auto& [name, value] : changes) {
        // front() needs a character, so a change must not have an empty name.
        if (name.front() == '+') {
            // insert keeps the fields of that name that are already there, where set would replace
            // them.
            r.insert(name.substr(1), value);
        } else if (value.empty()) {
            r.erase(name);
        } else {
            r.set(name, value);
        }
    }
    return r;
}

TEST(Handshake, RefusesWithTheFirstStatusThatApplies) {
    struct Case {
        const char* name;
        Fields changes;
        http::verb method;
        unsigned status;  // 101: accepted
    };
    // Rows that break two rules at once pin the order of the tests: Connection before the method,
    // the method before the version, the origin before the key. A POST without a Connection field
    // is thus 400, while a POST with version 8 is 405.
    const Case cases[] = {
        {"a valid handshake", {}, http::verb::get, 101},
        {"tokens in any case, among others", {{"Connection", "keep-alive, UPGRADE"},
                                              {"Upgrade", "WebSocket"}}, http::verb::get, 101},
        {"the token in a second Connection header", {{"Connection", "keep-alive"},
                                                     {"+Connection", "upgrade"}},
         http::verb::get, 101},
        {"version among others", {{"Sec-WebSocket-Version", "8, 13"}}, http::verb::get, 101},
        {"a plain request", {{"Connection", ""}, {"Upgrade", ""}, {"Sec-WebSocket-Version", ""},
                             {"Sec-WebSocket-Key", ""}}, http::verb::get, 400},
        {"no upgrade token", {{"Connection", "keep-alive"}}, http::verb::get, 400},
        {"a token that only contains upgrade", {{"Connection", "upgrades"}}, http::verb::get, 400},
        {"no websocket token", {{"Upgrade", "h2c"}}, http::verb::get, 400},
        {"POST", {}, http::verb::post, 405},
        {"POST of a plain request is 400: Connection is tested first",
         {{"Connection", ""}}, http::verb::post, 400},
        {"version 8", {{"Sec-WebSocket-Version", "8"}}, http::verb::get, 400},
        {"POST with version 8 is 405: the method is tested first",
         {{"Sec-WebSocket-Version", "8"}}, http::verb::post, 405},
        {"a foreign origin", {{"Origin", "http://elsewhere.example"}}, http::verb::get, 403},
        {"a foreign origin and no key is 403: the origin is tested first",
         {{"Origin", "http://elsewhere.example"}, {"Sec-WebSocket-Key", ""}}, http::verb::get, 403},
        {"no key", {{"Sec-WebSocket-Key", ""}}, http::verb::get, 400},
        {"a blank key", {{"Sec-WebSocket-Key", "   "}}, http::verb::get, 400},
        {"a key longer than a nonce", {{"Sec-WebSocket-Key", std::string(25, 'A')}},
         http::verb::get, 400},
        {"no Host", {{"Host", ""}}, http::verb::get, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The foreign-origin rows expect their 403 with this empty second argument.
        const auto v = proxy::checkHandshake(request(c.changes, c.method), {});
        if (c.status == 101) {
            EXPECT_TRUE(v.accepted) << v.reason;
        } else {
            EXPECT_FALSE(v.accepted);
            // The cast turns Beast's status enum into the plain number the table holds.
            EXPECT_EQ(static_cast<unsigned>(v.status), c.status) << v.reason;
            EXPECT_FALSE(v.reason.empty());
        }
    }
}

TEST(WsChecker, AcceptsNoOriginSameHostAndListedOrigins) {
    struct Case {
        const char* name;
        Fields changes;
        std::vector<std::string> allowed;
        bool accepted;
    };
    const std::vector<std::string> none;
    const Case cases[] = {
        {"no Origin", {}, none, true},
        {"an empty Origin", {{"Origin", ""}}, none, true},
        {"same host and port", {{"Origin", "http://bridge.example:8000"}}, none, true},
        {"same host, letters in another case", {{"Origin", "https://BRIDGE.Example:8000"}}, none,
         true},
        {"same host with a path", {{"Origin", "http://bridge.example:8000/game"}}, none, true},
        {"same host, other port", {{"Origin", "http://bridge.example:9000"}}, none, false},
        {"same host without the port", {{"Origin", "http://bridge.example"}}, none, false},
        {"another host", {{"Origin", "http://elsewhere.example"}}, none, false},
        {"an Origin that is no URL", {{"Origin", "null"}}, none, false},
        {"a listed origin", {{"Origin", "http://elsewhere.example"}},
         {"http://other.example", "http://elsewhere.example"}, true},
        {"a listed origin is compared whole", {{"Origin", "http://elsewhere.example/"}},
         {"http://elsewhere.example"}, false},
        {"listed origins are case-sensitive", {{"Origin", "http://ELSEWHERE.example"}},
         {"http://elsewhere.example"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(proxy::wsChecker(request(c.changes), c.allowed), c.accepted);
    }
}

TEST(Handshake, RefusalCarriesTheVersionHeaderAndTheReasonPhrase) {
    const auto res = proxy::refusalResponse(http::status::forbidden);
    EXPECT_EQ(res.result_int(), 403u);
    // Beast looks fields up without regard to case, so this spelling finds the header however the
    // response writes it.
    EXPECT_EQ(res["Sec-Websocket-Version"], "13");
    EXPECT_EQ(res.body(), "Forbidden");
}

TEST(Handshake, NormalisedRequestHoldsTheBareTokens) {
    // The request offers lists, "keep-alive, Upgrade" and "8, 13"; the checks below expect a
    // single token to be left of each.
    const auto n = proxy::normalizedForAccept(
        request({{"Connection", "keep-alive, Upgrade"}, {"Sec-WebSocket-Version", "8, 13"},
                 {"Sec-WebSocket-Extensions", "permessage-deflate"}}));
    EXPECT_EQ(n.version(), 11u);
    EXPECT_EQ(n[http::field::connection], "upgrade");
    EXPECT_EQ(n[http::field::sec_websocket_version], "13");
    // The extensions must be gone altogether; a field left with an empty value would count as 1.
    EXPECT_EQ(n.count(http::field::sec_websocket_extensions), 0u);
    // The key has to come through unchanged, since the server's Sec-WebSocket-Accept value is
    // computed from it.
    EXPECT_EQ(n[http::field::sec_websocket_key], "dGhlIHNhbXBsZSBub25jZQ==");
}

// The verdict on `raw` as the parser the bridge reads with leaves it.
std::optional<proxy::HandshakeVerdict> verdictOnParsing(std::string_view raw) {
    // The same header limit as the proxy's constant, so that an oversized header fails here with
    // the error the limit brings there.
    http::request_parser<http::string_body> parser;
    parser.header_limit(proxy::MAX_REQUEST_HEADERS);
    boost::beast::error_code ec;
    // put returns how many bytes it consumed; the verdict gets what follows them as the unread
    // input.
    const std::size_t used = parser.put(boost::asio::buffer(raw.data(), raw.size()), ec);
    return proxy::malformedRequestVerdict(ec, raw.substr(used));
}

// Only a well-formed version with another major than 1 is 505: anything else the parser refuses in
// the version is a bad request line.
TEST(MalformedRequest, AnotherMajorVersionIs505AndABadVersion400) {
    struct Case {
        const char* requestLine;
        unsigned status;
    };
    // The 505 rows have one digit, a dot and one digit after "HTTP/", with a major other than 1,
    // even when a bare line feed ends the line. HTTP/1.2 has major 1 and is 400; HTTP/20.0 and
    // HTTP/2 do not have that form and are 400 too.
    const Case cases[] = {
        {"GET / HTTP/2.0\r\n", 505},   {"GET / HTTP/3.0\r\n", 505},
        {"GET / HTTP/0.9\r\n", 505},   {"GET / HTTP/9.9\r\n", 505},
        {"GET / HTTP/2.0\n", 505},     {"GET / HTTP/1.2\r\n", 400},
        {"GET / HTTP/1.1\n", 400},     {"GET / HTTP/2\r\n", 400},
        {"GET / HTTP/20.0\r\n", 400},  {"GET / HTTP/2.0 \r\n", 400},
        {"GET / XTTP/2.0\r\n", 400},   {"GET /HTTP/2.0\r\n", 400},
        {"GET / http/2.0\r\n", 400},   {"GET / HTTP/2,0\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requestLine);
        // A Host field and the blank line complete the request, which leaves the request line as
        // the one thing to refuse.
        const auto v = verdictOnParsing(std::string(c.requestLine) + "Host: x\r\n\r\n");
        // ASSERT, because the lines below dereference v.
        ASSERT_TRUE(v);
        EXPECT_FALSE(v->accepted);
        EXPECT_EQ(static_cast<unsigned>(v->status), c.status) << v->reason;
    }
    const auto parsed = verdictOnParsing("GET / HTTP/1.0\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(parsed) << "HTTP/1.0 parses and goes on to the WebSocket checks";
}

TEST(MalformedRequest, OnlyFaultsOfTheRequestAreAnswered) {
    struct Case {
        const char* name;
        boost::beast::error_code ec;
        std::optional<unsigned> status;  // nullopt: no answer
    };
    // Faults in what the client sent get a status; a connection that closed, was reset or whose
    // read was cancelled gets no answer, which the table writes as nullopt.
    const Case cases[] = {
        {"fields over the limit", http::error::header_limit, 431},
        {"a bad field", http::error::bad_field, 400},
        {"a body over the limit", http::error::body_limit, 400},
        {"the client closed before its request", http::error::end_of_stream, std::nullopt},
        {"the client closed within its request", http::error::partial_message, std::nullopt},
        {"the connection was reset", boost::asio::error::connection_reset, std::nullopt},
        {"the read was cancelled", boost::asio::error::operation_aborted, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text passed is a sound request line in each row, so the differing verdicts come from
        // the error code alone.
        const auto v = proxy::malformedRequestVerdict(c.ec, "GET / HTTP/1.1\r\n");
        // Once both sides agree on whether there is a verdict, testing v below is enough to
        // dereference c.status as well.
        ASSERT_EQ(v.has_value(), c.status.has_value());
        if (v) EXPECT_EQ(static_cast<unsigned>(v->status), *c.status) << v->reason;
    }
}

}  // namespace
