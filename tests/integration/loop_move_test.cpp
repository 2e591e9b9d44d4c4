// Quiet sessions gather on the lowest event loop that has room for them, moving between loops
// while they run. What is checked is what the two peers would notice: nothing. Every message
// arrives once, in order and byte-exact, both ways, on the session's one game-server connection;
// pings are answered; each session ends once, with one end line. A session whose client is in the
// middle of a frame stays where it is, since the bytes the WebSocket layer holds cannot move.
// Over TLS the library's session moves with the connection.
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned LOOPS = 4;
constexpr std::size_t SESSIONS = 24;
constexpr const char* MOVED = "bridge_sessions_moved_total";

using LoopMove = OverTransport;

BridgeOptions movingBridge(bool tls) {
    return {.args = {"--loops", std::to_string(LOOPS)}, .admin = true, .tls = tls};
}

std::optional<double> metric(Bridge& bridge, const char* series) {
    Metrics m;
    if (!scrape(bridge.adminPort(), m)) return std::nullopt;
    return m.value(series);
}

// A quiet session's pace: the game server says a word to each client every TRICKLE, and each
// client reads it. A silent session stays where it is.
constexpr std::chrono::milliseconds TRICKLE{100};
const Bytes WORD = chat("trickle");

// One trickle round to each session, for `rounds` rounds or, with `moves`, until that many
// sessions have moved. Returns the rounds done, or nothing when a word went astray or the moves
// did not come within ten seconds.
template <typename Read>
std::optional<std::size_t> trickle(Bridge& bridge, const std::vector<std::size_t>& conns,
                                   Read&& readWord, std::optional<std::size_t> rounds,
                                   std::optional<double> moves) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (std::size_t done = 0;; ++done) {
        if (rounds && done == *rounds) return done;
        if (moves && metric(bridge, MOVED).value_or(0) >= *moves) return done;
        if (Clock::now() > end) return std::nullopt;
        for (std::size_t i = 0; i < conns.size(); ++i) {
            if (!bridge.game().send(conns[i], WORD) || !readWord(i)) return std::nullopt;
        }
        std::this_thread::sleep_for(TRICKLE);
    }
}

std::vector<std::size_t> connsOf(const std::vector<Session>& sessions) {
    std::vector<std::size_t> conns;
    for (const Session& s : sessions) conns.push_back(s.conn);
    return conns;
}

// `count` messages each way on session `s`, numbered from `first`, the two directions
// interleaved; true when each side got all of them in order.
::testing::AssertionResult exchange(Bridge& bridge, Session& s, std::size_t first,
                                    std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) {
        if (auto err = s.ws->send(playerInfo("c" + std::to_string(i)))) {
            return ::testing::AssertionFailure() << "sending " << i << ": " << err.text;
        }
        if (!bridge.game().send(s.conn, chat("s" + std::to_string(i)))) {
            return ::testing::AssertionFailure() << "the game server could not send " << i;
        }
    }
    for (std::size_t i = first; i < first + count; ++i) {
        const WsRead r = s.ws->read(WAIT);
        if (r.kind != WsRead::Kind::Message || r.data != envelopeFor(chat("s" + std::to_string(i)))) {
            return ::testing::AssertionFailure() << "the client's message " << i << ": " << r;
        }
    }
    if (!bridge.game().waitForFrames(s.conn, first + count - 1, WAIT)) {
        return ::testing::AssertionFailure() << "the game server got "
                                             << bridge.game().frames(s.conn).size() << " frames";
    }
    const auto frames = bridge.game().frames(s.conn);
    for (std::size_t i = first; i < first + count; ++i) {
        if (frames.at(i - 1) != frameFor(playerInfo("c" + std::to_string(i)))) {
            return ::testing::AssertionFailure() << "the game server's frame " << i;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_P(LoopMove, QuietSessionsGatherAndLoseNothingEitherWay) {
    Bridge bridge(movingBridge(tls()));
    ASSERT_TRUE(ok(bridge.start()));
    std::vector<Session> sessions(SESSIONS);
    for (Session& s : sessions) ASSERT_TRUE(ok(bridge.open(s)));

    // Silent past the time a quiet session would have moved, they stay: on the loops they
    // are on they cost nothing, and a move would cost memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(metric(bridge, MOVED), 0);
    for (Session& s : sessions) ASSERT_TRUE(exchange(bridge, s, 1, 3));

    // Spread in turn over four loops, three quarters of them are on loops above the first.
    const auto rounds = trickle(
        bridge, connsOf(sessions),
        [&](std::size_t i) {
            const WsRead r = sessions[i].ws->read(WAIT);
            return r.kind == WsRead::Kind::Message && r.data == envelopeFor(WORD);
        },
        std::nullopt, SESSIONS * 3 / 4);
    ASSERT_TRUE(rounds) << metric(bridge, MOVED).value_or(-1) << " moved";
    EXPECT_EQ(metric(bridge, "bridge_sessions_active"), SESSIONS);

    for (Session& s : sessions) {
        ASSERT_TRUE(exchange(bridge, s, 4, 20));
        ASSERT_TRUE(ok(s.ws->ping("moved")));
        EXPECT_TRUE(s.ws->waitForPong(WAIT));
    }
    EXPECT_EQ(bridge.game().connectionCount(), SESSIONS);

    for (Session& s : sessions) ASSERT_TRUE(ok(s.ws->close()));
    for (std::size_t conn = 0; conn < SESSIONS; ++conn) {
        EXPECT_TRUE(bridge.game().waitForPeerClosed(conn, WAIT));
    }
    const auto end = Clock::now() + WAIT;
    while (Clock::now() < end && metric(bridge, "bridge_sessions_active").value_or(-1) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(metric(bridge, "bridge_sessions_active"), 0);
    std::size_t endLines = 0;
    const std::string toClient = "to client " + std::to_string(23 + *rounds) + " messages";
    for (const std::string& m : bridge.messages()) {
        if (m.starts_with("session ended: ")) {
            ++endLines;
            EXPECT_NE(m.find("cause client_closed"), std::string::npos) << m;
            EXPECT_NE(m.find("to server 23 messages"), std::string::npos) << m;
            EXPECT_NE(m.find(toClient), std::string::npos) << m;
        }
    }
    EXPECT_EQ(endLines, SESSIONS);
}

TEST_P(LoopMove, AClientInTheMiddleOfAFrameKeepsItsLoopUntilTheFrameIsWhole) {
    const Bytes message = playerInfo("halfway");
    const Bytes frame = testsupport::encodeFrame({.payload = message});
    // Cut inside the header (the WebSocket layer holds the bytes and has handed out nothing) and
    // inside the payload (it has handed out a part of the message).
    for (const std::size_t cut : {std::size_t{1}, frame.size() / 2}) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        Bridge bridge(movingBridge(tls()));
        ASSERT_TRUE(ok(bridge.start()));
        std::vector<testsupport::RawWs> clients(LOOPS);
        std::vector<std::size_t> conns(LOOPS);
        for (std::size_t i = 0; i < LOOPS; ++i) {
            ASSERT_TRUE(ok(bridge.open(clients[i], conns[i])));
            ASSERT_TRUE(ok(clients[i].write(frame)));
            ASSERT_TRUE(bridge.game().waitForFrames(conns[i], 1, WAIT));
            ASSERT_TRUE(ok(clients[i].write(Bytes(frame.begin(), frame.begin() + cut))));
        }
        const auto readWord = [&](std::size_t i) {
            const testsupport::RawWsRead r = clients[i].readMessage(WAIT);
            return r.kind == testsupport::RawWsRead::Kind::Frame &&
                   r.frame.payload == envelopeFor(WORD);
        };
        // Past the time a quiet session would have moved.
        ASSERT_TRUE(trickle(bridge, conns, readWord, 30, std::nullopt));
        EXPECT_EQ(metric(bridge, MOVED), 0);
        for (std::size_t i = 0; i < LOOPS; ++i) {
            ASSERT_TRUE(ok(clients[i].write(Bytes(frame.begin() + cut, frame.end()))));
            ASSERT_TRUE(bridge.game().waitForFrames(conns[i], 2, WAIT));
            EXPECT_EQ(bridge.game().frames(conns[i]).at(1), frameFor(message));
        }
        // Whole again, they gather, and go on whole.
        ASSERT_TRUE(trickle(bridge, conns, readWord, std::nullopt, LOOPS - 1));
        for (std::size_t i = 0; i < LOOPS; ++i) {
            ASSERT_TRUE(ok(clients[i].write(frame)));
            ASSERT_TRUE(bridge.game().waitForFrames(conns[i], 3, WAIT));
            EXPECT_EQ(bridge.game().frames(conns[i]).at(2), frameFor(message));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, LoopMove, testsupport::bothTransports(), testsupport::transportName);

}  // namespace
}  // namespace integration
