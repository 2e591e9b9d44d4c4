// The opening handshake as a client sees it on the wire: the exact refusals, the exact 101
// answer, and which origins pass.
#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_http.hpp"

namespace integration {
namespace {

using testsupport::parseHttpResponse;
using testsupport::rawHttp;
using testsupport::RawHttpResult;

// The sample nonce of RFC 6455 and the accept value it yields.
constexpr const char* KEY = "dGhlIHNhbXBsZSBub25jZQ==";
// This is the base64 SHA-1 of KEY joined to the protocol's fixed GUID, so it fits no other key. A
// change to KEY needs a new value here, or the check of the 101 answer fails.
constexpr const char* ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Requests hold their headers as a vector of these, not a map, so the order on the wire is the
// order given. The rows that swap Content-Length and Transfer-Encoding depend on that.
struct Header {
    std::string name;
    std::string value;
};

// Writes the parts exactly as given, with no validation or escaping, so a test can put tabs,
// quotes or high bytes into a value. It ends with the blank line that closes the head; a caller
// that wants a body appends it to the result.
std::string httpRequest(std::string_view method, std::string_view target,
                        const std::vector<Header>& headers) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const Header& h : headers) r += h.name + ": " + h.value + "\r\n";
    return r + "\r\n";
}

// The headers of a valid handshake with `replaced` set in place of (or added to) its own; an
// empty value leaves the header out.
std::vector<Header> handshakeHeaders(const std::vector<Header>& replaced = {}) {
    // KEY goes out with each request built from these defaults, which is why the accept value can
    // be compared with a constant.
    std::vector<Header> headers{{"Host", "127.0.0.1"},
                                {"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", KEY}};
    // Each replacement is appended at the end, so the headers of `replaced` go out in their own
    // order after the defaults that were kept. Since every entry first erases its namesakes,
    // giving a name twice keeps just the later one: this helper cannot build a request with a
    // repeated header.
    for (const Header& r : replaced) {
        // Names are matched by exact letter case: "host" would be added beside "Host" instead of
        // replacing it.
        std::erase_if(headers, [&](const Header& h) { return h.name == r.name; });
        if (!r.value.empty()) headers.push_back(r);
    }
    return headers;
}

// The four-iterator std::equal also compares lengths, so a mere prefix is not equal. The casts
// matter because std::tolower is undefined for a negative char.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Without a line end, find gives npos and the whole text is returned; nothing received gives an
// empty string. Either way the comparison fails and prints what did arrive.
std::string statusLine(const std::string& received) {
    return received.substr(0, received.find("\r\n"));
}

using Handshake = BridgeTest;

// All rows run against the fixture's one bridge, so damage done by one refusal shows in the rows
// after it or in the session opened at the end.
TEST_F(Handshake, RefusalsHaveTheirStatusAndTheBridgeGoesOnServing) {
    struct Case {
        const char* name;
        std::string request;
        std::string statusLine;
        std::string body;
    };
    const std::string badRequest = "HTTP/1.1 400 Bad Request";
    const Case cases[] = {
        {"plain GET on /", httpRequest("GET", "/", {{"Host", "127.0.0.1"}}), badRequest,
         "Bad Request"},
        {"plain GET on another path", httpRequest("GET", "/lobby/room?id=3", {{"Host", "x"}}),
         badRequest, "Bad Request"},
        {"Connection without upgrade",
         httpRequest("GET", "/", handshakeHeaders({{"Connection", "keep-alive"}})), badRequest,
         "Bad Request"},
        {"Upgrade without websocket",
         httpRequest("GET", "/", handshakeHeaders({{"Upgrade", "h2c"}})), badRequest,
         "Bad Request"},
        {"POST with the WebSocket headers",
         httpRequest("POST", "/", handshakeHeaders({{"Content-Length", "0"}})),
         "HTTP/1.1 405 Method Not Allowed", "Method Not Allowed"},
        {"version 8", httpRequest("GET", "/", handshakeHeaders({{"Sec-WebSocket-Version", "8"}})),
         badRequest, "Bad Request"},
        {"foreign origin",
         httpRequest("GET", "/", handshakeHeaders({{"Origin", "http://elsewhere.example"}})),
         "HTTP/1.1 403 Forbidden", "Forbidden"},
        {"no key", httpRequest("GET", "/", handshakeHeaders({{"Sec-WebSocket-Key", ""}})),
         badRequest, "Bad Request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the request, so that only lines logged from here on count for this row.
        const std::size_t logged = bridge.messages().size();
        const RawHttpResult r = rawHttp(bridge.port(), c.request, WAIT);
        // A refusal has to end the connection as well as answer it. The received text is looked at
        // only once that has held.
        ASSERT_NE(r.end, RawHttpResult::End::Timeout) << "the bridge kept the connection open";
        EXPECT_EQ(statusLine(r.received), c.statusLine);
        const auto [res, err] = parseHttpResponse(r.received);
        ASSERT_FALSE(err) << err.text << "\n" << r.received;
        // The version is expected in every refusal, the 403 and 405 included, not just where the
        // client asked for another version.
        EXPECT_EQ(res.header("Sec-Websocket-Version"), "13");
        EXPECT_EQ(res.body, c.body);
        // The pause gives a surplus line time to appear. Waiting only for the first line would let
        // a refusal that is logged twice pass.
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(bridge.messages().size(), logged + 1) << "one log line per refusal";
        ASSERT_TRUE(bridge.process().isRunning());
    }
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "after the refusals"));
}

TEST_F(Handshake, The101AnswerHasOnlyUpgradeConnectionAndAccept) {
    // A subprotocol and compression offered by the client are not taken up.
    const std::string request = httpRequest(
        "GET", "/",
        handshakeHeaders(
            {{"Sec-WebSocket-Protocol", "chat, superchat"},
             {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}}));
    // An accepted handshake leaves the connection open, so the read is expected to run to its time
    // limit. That is why r.end is not checked here, unlike for the refusals.
    const RawHttpResult r = rawHttp(bridge.port(), request, PROMPT);
    EXPECT_EQ(statusLine(r.received), "HTTP/1.1 101 Switching Protocols");
    const auto [res, err] = parseHttpResponse(r.received);
    ASSERT_FALSE(err) << err.text << "\n" << r.received;
    std::vector<std::string> names;
    for (const auto& [name, value] : res.headers) names.push_back(name);
    // Exactly three headers, together with the three checked by name below, leaves no room for a
    // Sec-WebSocket-Protocol or Sec-WebSocket-Extensions answer, nor for extras such as Date. The
    // names are printed to show which one was too many.
    EXPECT_EQ(res.headers.size(), 3u) << testing::PrintToString(names);
    EXPECT_EQ(res.headerCount("Upgrade"), 1u);
    EXPECT_EQ(res.headerCount("Connection"), 1u);
    EXPECT_EQ(res.header("Sec-WebSocket-Accept"), ACCEPT);
    // These two values are tokens whose letter case does not matter, while the accept value above
    // is base64 and must match exactly. A missing header becomes an empty string and fails the
    // comparison.
    EXPECT_TRUE(equalsIgnoringCase(res.header("Upgrade").value_or(""), "websocket"));
    EXPECT_TRUE(equalsIgnoringCase(res.header("Connection").value_or(""), "upgrade"));
    EXPECT_EQ(res.body, "") << "nothing follows the head before the game server speaks";
}

using Origin = OverTransport;

// Runs once for each transport, with tls() deciding how the bridge is started.
TEST_P(Origin, SameHostAndAllowedOriginsPassAndOthersAreRefused) {
    const std::string allowedByFlag = "https://cards.example";
    const std::vector<std::string> allowedByEnv = {"https://lobby.example",
                                                   "http://mirror.example:8080"};
    // One origin comes from the flag and two from the environment of the same bridge, so the rows
    // also show that the two sources add up and neither replaces the other.
    Bridge bridge({.args = {"--allowed-origin", allowedByFlag},
                   .env = {{"ALLOWED_ORIGINS", allowedByEnv[0] + "," + allowedByEnv[1]}},
                   .tls = tls()});
    ASSERT_TRUE(ok(bridge.start()));
    // Read after start(), because the same-host rows need the port the bridge is really listening
    // on.
    const std::string port = std::to_string(bridge.port());

    struct Case {
        const char* name;
        WsClient::Headers headers;
        bool accepted;
    };
    const Case cases[] = {
        {"no Origin", {}, true},
        {"same host", {{"Origin", "http://127.0.0.1:" + port}}, true},
        {"same host in other letter case",
         {{"Host", "Bridge.Example:" + port}, {"Origin", "https://bRIDGE.eXAMPLE:" + port}},
         true},
        {"allowed by flag", {{"Origin", allowedByFlag}}, true},
        {"first of ALLOWED_ORIGINS", {{"Origin", allowedByEnv[0]}}, true},
        {"second of ALLOWED_ORIGINS", {{"Origin", allowedByEnv[1]}}, true},
        {"foreign", {{"Origin", "https://elsewhere.example"}}, false},
        {"same host, other port", {{"Origin", "http://127.0.0.1:1"}}, false},
        {"an allowed origin is matched whole", {{"Origin", allowedByFlag + ".evil"}}, false},
        {"an allowed origin is matched exactly", {{"Origin", "https://CARDS.example"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        const transform::Error err = bridge.open(s, c.headers);
        if (c.accepted) {
            EXPECT_TRUE(ok(err));
            EXPECT_EQ(s.ws->handshakeResponse().status, 101);
        } else {
            // An error alone could also be a failed connection; the 403 shows that the bridge
            // answered and refused.
            EXPECT_TRUE(err);
            EXPECT_EQ(s.ws->handshakeResponse().status, 403);
        }
    }

    // The same origins are foreign to a bridge that was not told of them.
    Bridge untold({.tls = tls()});
    // Without this second bridge, the accepted rows above would also pass if the bridge let those
    // origins in by default.
    ASSERT_TRUE(ok(untold.start()));
    for (const std::string& origin : {allowedByFlag, allowedByEnv[0], allowedByEnv[1]}) {
        SCOPED_TRACE(origin);
        Session s;
        EXPECT_TRUE(untold.open(s, {{"Origin", origin}}));
        EXPECT_EQ(s.ws->handshakeResponse().status, 403);
    }
    EXPECT_TRUE(untold.process().isRunning());
}

// The empty first argument leaves the test names without an instantiation prefix.
INSTANTIATE_TEST_SUITE_P(, Origin, testsupport::bothTransports(), testsupport::transportName);

// The refusal's line names what was compared, so that an operator can tell a misconfigured page
// from a foreign one; what the client sent is escaped, so that a crafted header cannot forge a
// line or a field of its own.
TEST_F(Handshake, ARefusedOriginsLineNamesTheOriginAndHostEscaped) {
    struct Case {
        const char* name;
        std::string origin;
        std::string host;
        std::string logged;  // after "handshake refused: 403 "
    };
    // The expected texts are raw strings, so their backslashes are characters of the log line. In
    // the crafted origin the tab becomes \x09, the byte 0xFF becomes \xff and each quote becomes
    // \", which keeps the forged Host inside the quoted Origin value. In the ordinary literal,
    // \xff must not be followed by a hex digit, which would become part of the escape.
    const Case cases[] = {
        {"a foreign page", "https://evil.example", "game.example:8000",
         R"(the origin is not allowed, Origin "https://evil.example", Host "game.example:8000", )"
         R"(client 127.0.0.1)"},
        // A tab and bytes above ASCII pass the HTTP parser; a quote would close the value.
        {"a crafted origin", "https://evil.example/\tx\xff\", Host \"127.0.0.1", "127.0.0.1",
         R"(the origin is not allowed, Origin "https://evil.example/\x09x\xff\", )"
         R"(Host \"127.0.0.1", Host "127.0.0.1", client 127.0.0.1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logged = bridge.messages().size();
        const RawHttpResult r = rawHttp(
            bridge.port(),
            httpRequest("GET", "/", handshakeHeaders({{"Host", c.host}, {"Origin", c.origin}})),
            WAIT);
        EXPECT_EQ(statusLine(r.received), "HTTP/1.1 403 Forbidden");
        // The search begins at `logged`, so the 403 line of an earlier row cannot match. The index
        // found serves for both messages() and logLines().
        const auto at = bridge.waitForMessage("handshake refused: 403", logged);
        ASSERT_TRUE(at);
        EXPECT_EQ(bridge.messages()[*at], "handshake refused: 403 " + c.logged);
        const std::string line = bridge.process().logLines()[*at];
        // Only 0x20 to 0x7E passes. A byte such as 0xFF fails whether char is signed (it is
        // negative, below 0x20) or unsigned (it is above 0x7E).
        EXPECT_TRUE(std::all_of(line.begin(), line.end(),
                                [](char ch) { return ch >= 0x20 && ch < 0x7F; }))
            << "a raw byte of the header in the line: " << line;
    }
}

// A request that does not parse gets the status an HTTP/1.1 server gives it, is counted by that
// status and logged with the peer's address: X-Forwarded-For is not believed from a request that
// did not parse, even from a trusted proxy.
TEST(MalformedRequest, IsAnsweredCountedAndLoggedWithThePeer) {
    Bridge bridge({.args = {"--trusted-proxy", "127.0.0.1/32"}, .admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    // The base that most rows distort. The version 12 row is built without X-Forwarded-For,
    // because that request parses and the check below expects the peer's own address.
    const std::string forwarded =
        httpRequest("GET", "/", handshakeHeaders({{"X-Forwarded-For", "203.0.113.9"}}));
    // Replaces every occurrence and resumes after the inserted text, so "GET /" turned into "GET
    // /" is not examined again. `from` must not be empty, or the loop may not end. If `from` is
    // not found the text comes back unchanged, and the row would then send a well-formed request.
    const auto replaced = [](std::string text, std::string_view from, std::string_view to) {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
        return text;
    };
    const auto withVersion = [&](std::string_view version) {
        return replaced(forwarded, "HTTP/1.1", version);
    };
    // The 2 steps over the request line's own CRLF, which therefore stays intact; only the line
    // ends after it become bare LF.
    const std::size_t fieldsStart = forwarded.find("\r\n") + 2;
    const std::string fieldsWithBareLf =
        forwarded.substr(0, fieldsStart) + replaced(forwarded.substr(fieldsStart), "\r\n", "\n");
    struct Case {
        const char* name;
        std::string request;
        unsigned status;
        std::string reason;  // the reason phrase, also the body
    };
    const std::string badRequest = "Bad Request";
    const std::string unsupported = "HTTP Version Not Supported";
    // The two length headers are tried in both orders, so the refusal cannot depend on which comes
    // first; the appended "0" chunk completes the body under a chunked reading. In the last row
    // the cookie alone is 17408 bytes, already past the limit of 16384.
    const Case cases[] = {
        {"HTTP/2.0", withVersion("HTTP/2.0"), 505, unsupported},
        {"HTTP/3.0", withVersion("HTTP/3.0"), 505, unsupported},
        {"HTTP/0.9", withVersion("HTTP/0.9"), 505, unsupported},
        {"a minor version past 1.1", withVersion("HTTP/1.2"), 400, badRequest},
        {"a version without its minor", withVersion("HTTP/2"), 400, badRequest},
        {"a lower-case version", withVersion("http/1.1"), 400, badRequest},
        {"Content-Length, then Transfer-Encoding",
         httpRequest("GET", "/",
                     handshakeHeaders({{"X-Forwarded-For", "203.0.113.9"},
                                       {"Content-Length", "5"},
                                       {"Transfer-Encoding", "chunked"}})) +
             "0\r\n\r\n",
         400, badRequest},
        {"Transfer-Encoding, then Content-Length",
         httpRequest("GET", "/",
                     handshakeHeaders({{"X-Forwarded-For", "203.0.113.9"},
                                       {"Transfer-Encoding", "chunked"},
                                       {"Content-Length", "5"}})) +
             "0\r\n\r\n",
         400, badRequest},
        {"bare LF line ends", replaced(forwarded, "\r\n", "\n"), 400, badRequest},
        {"bare LF after the fields only", fieldsWithBareLf, 400, badRequest},
        {"two blanks in the request line", replaced(forwarded, "GET /", "GET  /"), 400,
         badRequest},
        {"no version in the request line", replaced(forwarded, " HTTP/1.1", ""), 400, badRequest},
        {"a method that is no token", replaced(forwarded, "GET /", "G(T /"), 400, badRequest},
        // A request that parses but is no WebSocket handshake is refused by the same path.
        {"Sec-WebSocket-Version 12",
         httpRequest("GET", "/", handshakeHeaders({{"Sec-WebSocket-Version", "12"}})), 400,
         badRequest},
        {"a field without a colon", replaced(forwarded, "Upgrade: websocket", "Upgrade websocket"),
         400, badRequest},
        {"a header fields block over the limit",
         httpRequest("GET", "/",
                     handshakeHeaders({{"X-Forwarded-For", "203.0.113.9"},
                                       {"Cookie", "session=" + std::string(17 * 1024, 'c')}})),
         431, "Request Header Fields Too Large"},
    };
    // The label is part of the series name and has to match the scraped text character for
    // character.
    const auto refusedSeries = [](unsigned status) {
        return "bridge_handshakes_refused_total{status=\"" + std::to_string(status) + "\"}";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Metrics before, after;
        // Scraped anew for each row, since the counters keep growing over the life of the one
        // bridge.
        ASSERT_TRUE(scrape(bridge.adminPort(), before));
        const std::size_t logged = bridge.messages().size();
        const RawHttpResult r = rawHttp(bridge.port(), c.request, WAIT);
        EXPECT_EQ(r.end, RawHttpResult::End::PeerClosed) << r.error;
        EXPECT_EQ(statusLine(r.received),
                  "HTTP/1.1 " + std::to_string(c.status) + " " + c.reason);
        const auto [res, err] = parseHttpResponse(r.received);
        ASSERT_FALSE(err) << err.text << "\n" << r.received;
        EXPECT_EQ(res.header("Sec-Websocket-Version"), "13");
        EXPECT_EQ(res.body, c.reason);

        const std::string refused = "handshake refused: " + std::to_string(c.status) + " ";
        const auto at = bridge.waitForMessage(refused, logged);
        ASSERT_TRUE(at);
        // The message is checked again from its start and to its end: the end shows that the
        // client named is the peer and not 203.0.113.9.
        const LogEntry line = bridge.logEntries()[*at];
        EXPECT_TRUE(line.message.starts_with(refused)) << line.message;
        EXPECT_TRUE(line.message.ends_with(", client 127.0.0.1")) << line.message;
        EXPECT_FALSE(line.tag.empty()) << "a connection's line: " << line.message;

        ASSERT_TRUE(scrape(bridge.adminPort(), after));
        // Every series must exist in both scrapes, even those still at zero, and only the row's
        // own may grow. For a 505 row, the 505 series grows by 1 and the other six by 0, so a
        // refusal counted under a second status as well is caught.
        for (const unsigned status : {400u, 403u, 405u, 429u, 431u, 503u, 505u}) {
            const auto a = before.value(refusedSeries(status));
            const auto b = after.value(refusedSeries(status));
            ASSERT_TRUE(a && b) << refusedSeries(status);
            EXPECT_EQ(*b - *a, status == c.status ? 1 : 0) << refusedSeries(status);
        }
    }
    ASSERT_TRUE(bridge.process().isRunning());
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "afterwards"));
}

// A browser sends every cookie of the site with the upgrade: header fields of 12 KiB are taken,
// and so is anything up to the bridge's limit of 16 KiB (the blank line after them included);
// past it, 431. The parser's count of the limit moves with how the request arrives in reads (by
// up to a read's worth), so the rows on either side keep a margin from it.
TEST_F(Handshake, HeaderFieldsUpToTheLimitAreAcceptedAndBeyondItRefusedWith431) {
    constexpr std::size_t LIMIT = 16 * 1024;
    // A valid upgrade request whose header fields come to `size` bytes, made up with a Cookie.
    const auto requestWithFieldsOf = [](std::size_t size) {
        // The fields are what follows the request line, closing blank line included: 132 bytes for
        // the default headers. An empty cookie line adds 18, so for 12288 bytes the filler is
        // 12288 - 132 - 18 = 12138 characters. A `size` under 150 would wrap around in the
        // unsigned subtraction.
        const std::string bare = httpRequest("GET", "/", handshakeHeaders());
        const std::size_t fields = bare.size() - (bare.find("\r\n") + 2);
        const std::size_t cookieLine = std::string_view("Cookie: session=\r\n").size();
        const std::string cookie = "session=" + std::string(size - fields - cookieLine, 'c');
        return httpRequest("GET", "/", handshakeHeaders({{"Cookie", cookie}}));
    };
    struct Case {
        const char* name;
        std::size_t fieldsSize;
        std::string statusLine;
    };
    const Case cases[] = {
        {"12 KiB", 12 * 1024, "HTTP/1.1 101 Switching Protocols"},
        {"just under the limit", LIMIT - 64, "HTTP/1.1 101 Switching Protocols"},
        {"over the limit", LIMIT + 1024, "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request = requestWithFieldsOf(c.fieldsSize);
        // Checks the helper's arithmetic first, so that a change to the default headers cannot
        // silently move a row to the other side of the limit.
        ASSERT_EQ(request.size() - (request.find("\r\n") + 2), c.fieldsSize);
        // Two of the rows are accepted and stay open, so here too only the status line is checked
        // and not how the read ended.
        const RawHttpResult r = rawHttp(bridge.port(), request, PROMPT);
        EXPECT_EQ(statusLine(r.received), c.statusLine);
    }
}

}  // namespace
}  // namespace integration
