// Limits on sessions, in all and per client address, and who a client is: its peer's address, or
// behind a trusted proxy the address X-Forwarded-For names. Addresses such as 203.0.113.x appear
// only as header values; every connection goes to loopback.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/raw_ws.hpp"

namespace integration {
namespace {

using testsupport::httpExchange;

std::string refusals(const char* status) {
    return "bridge_handshakes_refused_total{status=\"" + std::string(status) + "\"}";
}

// A connection that has sent the first lines of an upgrade request and no more: an upgrade in
// progress for as long as it stays open.
class PartialUpgrade {
public:
    transform::Error open(std::uint16_t port) {
        fd_ = testsupport::connectLoopback(port);
        if (fd_ < 0) return {"connect: " + std::string(std::strerror(errno))};
        const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(head.size())) {
            return {"send: " + std::string(std::strerror(errno))};
        }
        return {};
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    ~PartialUpgrade() { close(); }

private:
    int fd_ = -1;
};

TEST(Limits, BeyondMaxSessionsAHandshakeGets503UntilOneEnds) {
    struct Case {
        const char* name;
        int sessions;         // sessions opened first
        bool partialUpgrade;  // and a connection in the middle of its upgrade request
    };
    // An upgrade in progress is no session: it neither counts against the limit nor, once it
    // ends, makes room.
    const Case cases[] = {
        {"three sessions", 3, false},
        {"three sessions and an upgrade in progress", 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge({.args = {"--max-sessions", "3"}, .admin = true});
        ASSERT_TRUE(ok(bridge.start()));
        // start() probed the port with a connection of its own; its end reaches the bridge first.
        std::this_thread::sleep_for(QUIET);
        Metrics before, after;
        ASSERT_TRUE(scrape(bridge.adminPort(), before));
        PartialUpgrade partial;
        if (c.partialUpgrade) {
            ASSERT_TRUE(ok(partial.open(bridge.port())));
            std::this_thread::sleep_for(QUIET);  // the bridge takes it up
        }
        std::vector<Session> sessions(static_cast<std::size_t>(c.sessions));
        for (Session& s : sessions) {
            ASSERT_TRUE(ok(bridge.open(s)));
            ASSERT_TRUE(joinsAGame(bridge.game(), s, "within the limit"));
        }

        const std::size_t dialled = bridge.game().connectionCount();
        const std::size_t logged = bridge.messages().size();
        Session beyond;
        EXPECT_TRUE(bridge.open(beyond)) << "a fourth session was served";
        const testsupport::HttpResponse& refused = beyond.ws->handshakeResponse();
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.reason, "Service Unavailable");
        EXPECT_EQ(refused.header("Retry-After"), "5");
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(bridge.game().connectionCount(), dialled) << "the game server was dialled";
        const auto messages = bridge.messages();
        ASSERT_EQ(messages.size(), logged + 1) << "one log line per refusal";
        EXPECT_NE(messages.back().find("503"), std::string::npos) << messages.back();
        EXPECT_TRUE(messages.back().ends_with(" client 127.0.0.1")) << messages.back();

        // Once one ends, a new one is served.
        ASSERT_TRUE(ok(sessions[0].ws->close(1000, "", PROMPT)));
        ASSERT_TRUE(bridge.game().waitForPeerClosed(sessions[0].conn, PROMPT));
        ASSERT_TRUE(bridge.waitForMessage("varoEndpoint finished", logged, PROMPT));
        std::this_thread::sleep_for(QUIET);
        Session next;
        ASSERT_TRUE(ok(bridge.open(next)));
        EXPECT_TRUE(joinsAGame(bridge.game(), next, "after one ended"));

        ASSERT_TRUE(scrape(bridge.adminPort(), after));
        EXPECT_EQ(
            after.value(refusals("503")).value_or(-1) - before.value(refusals("503")).value_or(0),
            1.0);
        EXPECT_EQ(after.value(refusals("429")), before.value(refusals("429")));
    }
}

TEST(Limits, SessionsPerClientAddressCountTheAddressATrustedProxyForwardsFor) {
    struct Attempt {
        std::string forwardedFor;  // empty: no X-Forwarded-For
        int status;                // 101 or 429
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<Attempt> attempts;  // in order, each kept open
    };
    const std::vector<std::string> perAddress{"--max-sessions-per-ip", "2"};
    const auto with = [&](std::vector<std::string> more) {
        more.insert(more.begin(), perAddress.begin(), perAddress.end());
        return more;
    };
    const Case cases[] = {
        {"no trusted proxy: a forged header is ignored",
         perAddress,
         {{"203.0.113.1", 101}, {"203.0.113.2", 101}, {"203.0.113.3", 429}, {"", 429}}},
        {"behind a trusted proxy each forwarded address counts apart",
         with({"--trusted-proxy", "127.0.0.0/8"}),
         {{"203.0.113.1", 101},
          {"203.0.113.2", 101},
          {"203.0.113.1", 101},
          {"203.0.113.2", 101},
          {"203.0.113.1", 429},
          {"203.0.113.2", 429},
          {"", 101},  // the proxy's own address is another client
          {"203.0.113.3", 101}}},
        {"the right-most address that is not a trusted proxy counts",
         with({"--trusted-proxy", "127.0.0.0/8"}),
         {{"198.51.100.9, 127.0.0.5", 101},
          {"198.51.100.9", 101},
          {"203.0.113.50, 198.51.100.9", 429},
          {"198.51.100.9, 127.0.0.1", 429}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge({.args = c.args, .admin = true});
        ASSERT_TRUE(ok(bridge.start()));
        std::this_thread::sleep_for(QUIET);  // start()'s probe of the port has ended
        Metrics before, after;
        ASSERT_TRUE(scrape(bridge.adminPort(), before));
        std::vector<Session> sessions(c.attempts.size());
        std::size_t served = 0;
        double refused = 0;
        for (std::size_t i = 0; i < c.attempts.size(); ++i) {
            const Attempt& a = c.attempts[i];
            SCOPED_TRACE("session " + std::to_string(i) + " forwarded for \"" + a.forwardedFor +
                         "\"");
            WsClient::Headers headers;
            if (!a.forwardedFor.empty()) headers.emplace_back("X-Forwarded-For", a.forwardedFor);
            const transform::Error err = bridge.open(sessions[i], headers);
            EXPECT_EQ(sessions[i].ws->handshakeResponse().status, a.status) << err.text;
            if (a.status == 101) {
                EXPECT_TRUE(ok(err));
                ++served;
            } else {
                ++refused;
            }
        }
        std::this_thread::sleep_for(QUIET);
        EXPECT_EQ(bridge.game().connectionCount(), served) << "dialled for a refused session";
        ASSERT_TRUE(scrape(bridge.adminPort(), after));
        EXPECT_EQ(
            after.value(refusals("429")).value_or(-1) - before.value(refusals("429")).value_or(0),
            refused);
    }
}

TEST(ClientAddress, EachSessionAndEachRefusalLogTheResolvedAddress) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> headerLines;
        std::string address;
    };
    const std::vector<std::string> loopbackTrusted{"--trusted-proxy", "127.0.0.0/8"};
    const Case cases[] = {
        {"a direct client", {}, {}, "127.0.0.1"},
        {"a forged header from an untrusted peer",
         {},
         {"X-Forwarded-For: 203.0.113.7"},
         "127.0.0.1"},
        {"a peer outside the trusted blocks",
         {"--trusted-proxy", "10.0.0.0/8"},
         {"X-Forwarded-For: 203.0.113.7"},
         "127.0.0.1"},
        {"a trusted proxy given as one address",
         {"--trusted-proxy", "127.0.0.1/32"},
         {"X-Forwarded-For: 203.0.113.7"},
         "203.0.113.7"},
        {"a trusted proxy without a forwarded address", loopbackTrusted, {}, "127.0.0.1"},
        {"the right-most untrusted address, not the first",
         loopbackTrusted,
         {"X-Forwarded-For: 192.0.2.1, 198.51.100.9, 127.0.0.5"},
         "198.51.100.9"},
        {"a chain of trusted proxies",
         {"--trusted-proxy", "127.0.0.0/8", "--trusted-proxy", "198.51.100.0/24"},
         {"X-Forwarded-For: 203.0.113.7, 198.51.100.9, 127.0.0.5"},
         "203.0.113.7"},
        {"several headers are one list in their order",
         loopbackTrusted,
         {"X-Forwarded-For: 203.0.113.7, 198.51.100.9", "X-Forwarded-For: 127.0.0.5"},
         "198.51.100.9"},
        {"several headers, the other way round",
         loopbackTrusted,
         {"X-Forwarded-For: 198.51.100.9", "X-Forwarded-For: 203.0.113.7, 127.0.0.5"},
         "203.0.113.7"},
        {"an IPv6 client", loopbackTrusted, {"X-Forwarded-For: 2001:db8:1::7"}, "2001:db8:1::7"},
        {"trusted IPv6 proxies",
         {"--trusted-proxy", "::1/128", "--trusted-proxy", "127.0.0.0/8", "--trusted-proxy",
          "2001:db8::/32"},
         {"X-Forwarded-For: 203.0.113.8, 2001:db8::5"},
         "203.0.113.8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge({.args = c.args});
        ASSERT_TRUE(ok(bridge.start()));

        // A session: the address follows the WebSocket's line. Once the 101 has arrived the
        // client goes, which ends the session.
        std::size_t logged = bridge.messages().size();
        const auto [accepted, err] =
            httpExchange(bridge.port(), upgradeRequest("GET", c.headerLines));
        ASSERT_FALSE(err) << err.text;
        EXPECT_EQ(accepted.status, 101);
        const auto opened = bridge.waitForMessage("[websocket] succeeded!", logged, PROMPT);
        const auto address = bridge.waitForMessage("client address", logged, PROMPT);
        ASSERT_TRUE(opened && address);
        EXPECT_LT(*opened, *address);
        EXPECT_EQ(bridge.messages()[*address], "client address " + c.address);
        ASSERT_TRUE(bridge.waitForMessage("varoEndpoint finished", logged, WAIT));
        const auto messages = bridge.messages();
        EXPECT_EQ(
            std::count_if(messages.begin() + static_cast<std::ptrdiff_t>(logged), messages.end(),
                          [](const std::string& m) { return m.starts_with("client address"); }),
            1);

        // A refusal: its one line ends with the address.
        logged = messages.size();
        std::vector<std::string> post = c.headerLines;
        post.push_back("Content-Length: 0");
        const auto [refused, refusedErr] =
            httpExchange(bridge.port(), upgradeRequest("POST", post));
        ASSERT_FALSE(refusedErr) << refusedErr.text;
        EXPECT_EQ(refused.status, 405);
        std::this_thread::sleep_for(QUIET);
        const auto after = bridge.messages();
        ASSERT_EQ(after.size(), logged + 1);
        EXPECT_TRUE(after.back().ends_with(" client " + c.address)) << after.back();
    }
}

// 1 MiB of empty groups or of empty unknown strings, the most a client message may be. Before the
// wire check refused them the parser kept each one, some 20 MB for the message, and the allocator kept much of it after:
// 30 such sessions grew the bridge by 31 MB on one loop, by nearly 400 MB on fifteen.
TEST(MessageCost, ClientMessagesOfGroupsOrUnknownFieldsAreRefusedAndLeaveTheBridgeItsSize) {
    constexpr int SESSIONS = 30;
    constexpr long BOUND_KIB = 6 * 1024;
    // One loop: the allocator of each loop's thread keeps what a 1 MiB read left it, the same for
    // any message of that size, and with one loop that counts once.
    Bridge bridge({.args = {"--loops", "1"}});
    ASSERT_TRUE(ok(bridge.start()));
    std::this_thread::sleep_for(QUIET);  // start()'s probe of the port has ended
    // Every other session sends empty unknown strings instead, refused at the 17th.
    Bytes groups;
    while (groups.size() < (std::size_t{1} << 20)) groups.insert(groups.end(), {0x23, 0x24});
    Bytes unknownStrings;
    while (unknownStrings.size() < (std::size_t{1} << 20)) {
        unknownStrings.insert(unknownStrings.end(), {0x22, 0x00});
    }

    const long before = residentKib(bridge.process().pid());
    for (int i = 0; i < SESSIONS; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        Session s;
        ASSERT_TRUE(ok(bridge.open(s)));
        ASSERT_TRUE(ok(s.ws->send(i % 2 == 0 ? groups : unknownStrings)));
        EXPECT_TRUE(closedWith(*s.ws, 1003, WAIT));
        EXPECT_TRUE(bridge.game().waitForPeerClosed(s.conn, PROMPT));
        EXPECT_TRUE(bridge.game().frames(s.conn).empty());
    }
    const long after = residentKib(bridge.process().pid());
    RecordProperty("resident_growth_kib", std::to_string(after - before));
#ifndef BRIDGE_SANITIZED  // the sanitizers' quarantine and shadow memory swamp the figure
    EXPECT_LT(after - before, BOUND_KIB) << before << " KiB before, " << after << " after";
#endif

    Session next;
    ASSERT_TRUE(ok(bridge.open(next)));
    EXPECT_TRUE(joinsAGame(bridge.game(), next, "after the groups"));
}

}  // namespace
}  // namespace integration
