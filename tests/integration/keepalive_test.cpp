// Keep-alive toward clients: the bridge pings each client once per --ping-interval (25 s by
// default, 0 for none), and a client from which nothing has arrived for two intervals (no
// message, no pong, no frame) is gone: its connection is cut, and the game server's closes
// within the teardown grace (1 s). A client that answers lives on, whatever else it sends or not.
#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_ws.hpp"

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ExitStatus;
using testsupport::RawWs;
using testsupport::RawWsRead;
using testsupport::WsFrame;
namespace wsop = testsupport::wsop;

constexpr std::chrono::milliseconds INTERVAL = 300ms;
constexpr std::chrono::milliseconds GRACE = 1s;
// Two intervals unanswered, the grace, and an interval of margin.
constexpr std::chrono::milliseconds ENDED_WITHIN = 3 * INTERVAL + GRACE;

BridgeOptions pinging(std::string interval) {
    return {.args = {"--ping-interval", std::move(interval)}};
}

// A game's opening over a raw client that answers pings meanwhile (see joinsAGame).
::testing::AssertionResult rawJoinsAGame(DevGameServer& game, RawWs& client, std::size_t conn,
                                         std::string_view name) {
    const Bytes info = playerInfo(name);
    const Bytes join = joinGame(0x1361, 7, "pw");
    const std::size_t before = game.frames(conn).size();
    if (auto err = client.send(WsFrame{.payload = info})) {
        return ::testing::AssertionFailure() << err.text;
    }
    if (auto err = client.send(WsFrame{.payload = join})) {
        return ::testing::AssertionFailure() << err.text;
    }
    if (!game.waitForFrames(conn, before + 2, WAIT)) {
        return ::testing::AssertionFailure() << "the game server did not get both frames";
    }
    const auto frames = game.frames(conn);
    if (frames[before] != frameFor(info) || frames[before + 1] != frameFor(join)) {
        return ::testing::AssertionFailure() << "the game server got other frames";
    }
    const Bytes expected[] = {envelopeFor(devserver::roomRulesFrame(devserver::DEV_ROOM_RULES)),
                              envelopeFor(chat(devserver::greeting(name)))};
    for (const Bytes& envelope : expected) {
        std::size_t pings = 0;
        const RawWsRead r = client.readAnsweringPings(WAIT, pings);
        if (r.kind != RawWsRead::Kind::Frame || r.frame.opcode != wsop::BINARY ||
            r.frame.payload != envelope) {
            return ::testing::AssertionFailure()
                   << "expected the room rules and the greeting, read " << r;
        }
    }
    return ::testing::AssertionSuccess();
}

// True once a log message from `from` on speaks of pings ("ping" or "pings" as a word).
bool loggedAboutPings(Bridge& bridge, std::size_t from, std::chrono::milliseconds timeout) {
    static const std::regex PING(R"(\bpings?\b)", std::regex::icase);
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const auto messages = bridge.messages();
        for (std::size_t i = from; i < messages.size(); ++i) {
            if (std::regex_search(messages[i], PING)) return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

TEST(KeepAlive, AClientThatAnswersEveryPingLivesOnAndIsPingedOncePerInterval) {
    Bridge bridge(pinging("300ms"));
    ASSERT_TRUE(ok(bridge.start()));
    RawWs client;
    std::size_t conn = 0;
    ASSERT_TRUE(ok(bridge.open(client, conn)));

    // Eight intervals in which the client sends nothing but its pongs.
    std::size_t pings = 0;
    const RawWsRead r = client.readAnsweringPings(8 * INTERVAL, pings);
    EXPECT_EQ(r.kind, RawWsRead::Kind::Timeout) << r;
    RecordProperty("pings_in_8_intervals", std::to_string(pings));
    EXPECT_GE(pings, 4u);
    EXPECT_LE(pings, 12u);
    EXPECT_FALSE(bridge.game().waitForPeerClosed(conn, 0ms));
    EXPECT_TRUE(rawJoinsAGame(bridge.game(), client, conn, "answering"));
}

TEST(KeepAlive, AClientWhoseLibraryAnswersPingsLivesOnWhileItOnlyReads) {
    Bridge bridge(pinging("300ms"));
    ASSERT_TRUE(ok(bridge.start()));
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    // The WebSocket library answers each ping while a read is pending.
    const auto end = Clock::now() + 8 * INTERVAL;
    while (Clock::now() < end) {
        const WsRead r = s.ws->read(std::min(until(end), INTERVAL / 3));
        ASSERT_EQ(r.kind, WsRead::Kind::Timeout) << r;
    }
    EXPECT_FALSE(bridge.game().waitForPeerClosed(s.conn, 0ms));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "reader"));
}

TEST(KeepAlive, AClientThatStopsAnsweringIsEndedWithinTwoIntervalsAndTheGrace) {
    struct Case {
        const char* name;
        int answeredIntervals;     // answers pings this long first
        bool readsAfterwards;      // then reads and drops pings, or reads nothing
        std::size_t largestChats;  // the game server sends so much that no ping can get through
    };
    const Case cases[] = {
        {"never reads", 0, false, 0},
        {"reads and never answers", 0, true, 0},
        {"answers for three intervals, then reads nothing", 3, false, 0},
        {"never reads while the game server floods it", 0, false, 128},
    };
    Bridge bridge(pinging("300ms"));
    ASSERT_TRUE(ok(bridge.start()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawWs client;
        std::size_t conn = 0;
        ASSERT_TRUE(ok(bridge.open(client, conn)));
        const std::size_t logged = bridge.messages().size();
        if (c.largestChats > 0) {
            Bytes flood;
            for (std::size_t i = 0; i < c.largestChats; ++i) {
                const Bytes chat = largestChat(i);
                flood.insert(flood.end(), chat.begin(), chat.end());
            }
            ASSERT_TRUE(bridge.game().send(conn, flood));
        }
        if (c.answeredIntervals > 0) {
            std::size_t pings = 0;
            const RawWsRead r = client.readAnsweringPings(c.answeredIntervals * INTERVAL, pings);
            ASSERT_EQ(r.kind, RawWsRead::Kind::Timeout) << r;
            EXPECT_GE(pings, 1u);
            ASSERT_FALSE(bridge.game().waitForPeerClosed(conn, 0ms)) << "ended while answering";
        }

        const auto silentFrom = Clock::now();
        const auto deadline = silentFrom + ENDED_WITHIN;
        if (c.readsAfterwards) {
            EXPECT_TRUE(client.waitForEof(until(deadline)));
        }
        EXPECT_TRUE(bridge.game().waitForPeerClosed(conn, until(deadline)));
        RecordProperty(std::string("ended_after_ms, ") + c.name,
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          Clock::now() - silentFrom)
                                          .count()));
        // The client's connection closed at the same time; draining it takes a moment.
        EXPECT_TRUE(client.waitForEof(WAIT));
        EXPECT_TRUE(loggedAboutPings(bridge, logged, WAIT)) << "no log line about the pings";
    }
    ASSERT_TRUE(bridge.process().isRunning());
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "after the silent"));
}

TEST(KeepAlive, NoPingComesWhenPingsAreOffOrNotYetDue) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"--ping-interval 0", {"--ping-interval", "0"}},
        {"the default interval of 25 s", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge({.args = c.args});
        ASSERT_TRUE(ok(bridge.start()));
        RawWs client;
        std::size_t conn = 0;
        ASSERT_TRUE(ok(bridge.open(client, conn)));
        const RawWsRead r = client.read(1500ms);
        EXPECT_EQ(r.kind, RawWsRead::Kind::Timeout) << r;
        EXPECT_FALSE(bridge.game().waitForPeerClosed(conn, 0ms));
        EXPECT_TRUE(rawJoinsAGame(bridge.game(), client, conn, "silent"));
    }
}

TEST(KeepAlive, AMalformedIntervalIsOneLineAndStatus2) {
    for (const char* value : {"abc", "-1s", "10", "1.5s", "5x", ""}) {
        SCOPED_TRACE(std::string("--ping-interval \"") + value + "\"");
        testsupport::ProxyProcess process;
        ASSERT_FALSE(process.start(
            "proxy", {"--listen", "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()),
                      "--ping-interval", value}));
        EXPECT_EQ(process.waitExit(WAIT), ExitStatus::exitCode(2));
        EXPECT_EQ(process.logLines().size(), 1u) << process.stderrText();
    }
}

}  // namespace
}  // namespace integration
