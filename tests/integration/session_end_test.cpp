// Every way a session ends: what each side sees, how soon, and what is delivered before the end.
// A session's end must reach both sides at once, never only after the server pump's read deadline
// or the client's next message, so the waits for it are bounded by PROMPT.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"

namespace integration {
namespace {

using SessionEnd = BridgeOverTransport;

// The close frame must be answered within PROMPT, the game connection closed, and the log show the
// client side ending before the two lines it leads to.
TEST_P(SessionEnd, AClientCloseFrameIsAnsweredAndClosesTheGameConnection) {
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    ASSERT_TRUE(joinsAGame(bridge.game(), s, "leaving"));
    // Log position before the close. The waits below search from here, so lines from opening and
    // joining cannot satisfy them.
    const std::size_t logged = bridge.messages().size();
    ASSERT_TRUE(ok(s.ws->close(1000, "bye", PROMPT))) << "the bridge answers the close frame";
    EXPECT_TRUE(bridge.game().waitForPeerClosed(s.conn, PROMPT));

    const auto closedAt = bridge.waitForMessage("Websocket closed", logged, PROMPT);
    const auto finishedAt = bridge.waitForMessage("varoEndpoint finished", logged, PROMPT);
    const auto stopAt = bridge.waitForMessage("tcpProxy recv stop singal", logged, PROMPT);
    // The three results are dereferenced below, so a line that never appeared has to stop the test
    // here.
    ASSERT_TRUE(closedAt && finishedAt && stopAt);
    const auto messages = bridge.messages();
    // The wait finds a line that merely contains the text; these comparisons pin the whole line.
    EXPECT_EQ(messages[*closedAt], "Websocket closed");
    EXPECT_EQ(messages[*finishedAt], "varoEndpoint finished");
    EXPECT_EQ(messages[*stopAt], "tcpProxy recv stop singal, exit. channel closed:  true");
    // Only "Websocket closed" has a fixed place, ahead of both others. Those two may come in
    // either order, so no check compares them.
    EXPECT_LT(*closedAt, *finishedAt);
    EXPECT_LT(*closedAt, *stopAt);
}

TEST_P(SessionEnd, AClientWhoseConnectionBreaksEndsItsSession) {
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    ASSERT_TRUE(joinsAGame(bridge.game(), s, "vanishing"));
    s.ws->drop();
    EXPECT_TRUE(bridge.game().waitForPeerClosed(s.conn, PROMPT));
    // No session in this test ended before the drop, so the search can start at the first line.
    EXPECT_TRUE(bridge.waitForMessage("varoEndpoint finished", 0, PROMPT));
}

TEST_P(SessionEnd, AClientMessageTheTranslatorRefusesCloses1003AfterWhatCameBefore) {
    struct Case {
        const char* name;
        Bytes message;
        const char* logged;
    };
    // In the truncated case the outer field announces 5 bytes but only 3 follow (0a 03 61), and
    // the inner one announces 3 with a single byte left. In the UTF-8 case the lengths agree and
    // only the name's byte ff is bad.
    const Case cases[] = {
        {"empty message", {}, "Unhandled VaroCtosMsg type"},
        {"truncated envelope", hex("0a 05 0a 03 61"),
         "proto: cannot parse invalid wire-format data"},
        {"name not UTF-8", hex("0a 03 0a 01 ff"), "string field contains invalid UTF-8"},
        {"update deck has no converter", hex("1a 04 0a 02 01 02"), "Unhandled VaroCtosMsg type"},
    };
    // A refusal ends the session, so every case opens its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_TRUE(ok(bridge.open(s)));
        // The first and last cases log the same text. Without this position the last case would be
        // satisfied by the line the first one left.
        const std::size_t logged = bridge.messages().size();
        // Sent back to back, so that the bridge may still hold the first two when it refuses.
        ASSERT_TRUE(ok(s.ws->send(playerInfo("one"))));
        ASSERT_TRUE(ok(s.ws->send(playerInfo("two"))));
        ASSERT_TRUE(ok(s.ws->send(c.message)));
        EXPECT_TRUE(closedWith(*s.ws, 1003, PROMPT));
        // Must precede the frame check: once the connection has closed, no further frame can
        // arrive, so the list compared next is final.
        EXPECT_TRUE(bridge.game().waitForPeerClosed(s.conn, PROMPT));
        // Equality over the whole list shows that both accepted messages got through in order and
        // that nothing was sent for the refused one.
        EXPECT_EQ(bridge.game().frames(s.conn),
                  (std::vector<Bytes>{frameFor(playerInfo("one")), frameFor(playerInfo("two"))}));
        const auto at = bridge.waitForMessage(c.logged, logged, PROMPT);
        ASSERT_TRUE(at);
        EXPECT_EQ(bridge.messages()[*at], c.logged);
    }
}

TEST_P(SessionEnd, AServerPacketTheTranslatorRefusesCloses1011AfterWhatCameBefore) {
    struct Case {
        const char* name;
        Bytes packet;
        const char* logged;
    };
    // The first two bytes are the length, low byte first, and it counts the kind byte after it. So
    // 02 00 19 00 has length 2: kind 19 and one payload byte, which is the len=1 in the logged
    // line.
    const Case cases[] = {
        {"a kind without converter", hex("01 00 07"), "Unhandled VaroStocMsg type, proto=7"},
        {"PacketLen 0", hex("00 00 19"), "Packet len is zero"},
        {"a chat without its player number", hex("02 00 19 00"), "Chat packet too short, len=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_TRUE(ok(bridge.open(s)));
        const std::size_t logged = bridge.messages().size();
        // One write: the refused packet arrives in the same read as the chats before it.
        ASSERT_TRUE(bridge.game().send(s.conn, concat({chat("one"), chat("two"), c.packet})));
        // The client sends nothing: the end must reach it without its next message.
        EXPECT_TRUE(receives(*s.ws, envelopeFor(chat("one")), PROMPT));
        EXPECT_TRUE(receives(*s.ws, envelopeFor(chat("two")), PROMPT));
        // Read after both chats, so a close that overtook either of them would already have failed
        // the checks above.
        EXPECT_TRUE(closedWith(*s.ws, 1011, PROMPT));
        EXPECT_TRUE(bridge.game().waitForPeerClosed(s.conn, PROMPT));
        const auto at = bridge.waitForMessage(c.logged, logged, PROMPT);
        ASSERT_TRUE(at);
        EXPECT_EQ(bridge.messages()[*at], c.logged);
    }
}

TEST_P(SessionEnd, ATooShortRoomRulesPacketEndsOnlyItsOwnSession) {
    struct Case {
        const char* name;
        Bytes packet;
        const char* logged;
    };
    // Length 6 covers the kind byte and five payload bytes; length 1 covers the kind byte alone,
    // leaving the payload empty.
    const Case cases[] = {
        {"five-byte payload", hex("06 00 12 01 02 03 04 05"), "unexpected EOF"},
        {"empty payload", hex("01 00 12"), "EOF"},
    };
    // Opened once, outside the loop, so the same session has to survive both refusals.
    Session other;
    ASSERT_TRUE(ok(bridge.open(other)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_TRUE(ok(bridge.open(s)));
        const std::size_t logged = bridge.messages().size();
        ASSERT_TRUE(bridge.game().send(s.conn, c.packet));
        EXPECT_TRUE(closedWith(*s.ws, 1011, PROMPT));
        EXPECT_TRUE(bridge.game().waitForPeerClosed(s.conn, PROMPT));
        // The first exact line: "EOF" is also part of "unexpected EOF".
        ASSERT_TRUE(bridge.waitForMessage(c.logged, logged, PROMPT));
        const auto messages = bridge.messages();
        EXPECT_NE(std::find(messages.begin() + static_cast<std::ptrdiff_t>(logged), messages.end(),
                            c.logged),
                  messages.end());
        EXPECT_TRUE(bridge.process().isRunning());
        // A full join on the other session shows that it still works in both directions, which a
        // running process alone would not.
        EXPECT_TRUE(joinsAGame(bridge.game(), other, c.name));
    }
}

TEST_P(SessionEnd, TheGameServerEndingItsStreamCloses1000AfterWhatItSent) {
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    ASSERT_TRUE(bridge.game().send(s.conn, concat({chat("last"), chat("words")})));
    // The end of the stream follows directly behind the chats, so the bridge may see it while it
    // still holds them; they must reach the client before the close frame.
    ASSERT_TRUE(bridge.game().closeConnection(s.conn));
    EXPECT_TRUE(receives(*s.ws, envelopeFor(chat("last")), PROMPT));
    EXPECT_TRUE(receives(*s.ws, envelopeFor(chat("words")), PROMPT));
    EXPECT_TRUE(closedWith(*s.ws, 1000, PROMPT));
    EXPECT_TRUE(bridge.game().waitForPeerClosed(s.conn, PROMPT));
}

// A player-info envelope of exactly `size` bytes.
Bytes playerInfoOfSize(std::size_t size) {
    // Both length fields take three bytes for sizes around 1 MiB: 8 bytes of tags and lengths.
    const Bytes env = playerInfo(std::string(size - 8, 'a'));
    // For 1 MiB the name has 1,048,568 letters; 4 bytes of tag and length make it 1,048,572, and 4
    // more make 1,048,576. This fails for a size whose lengths do not take three bytes each
    // (16,384 to 2,097,151).
    EXPECT_EQ(env.size(), size);
    return env;
}

// Tests both sides of the limit: exactly 1 MiB still passes and leaves the session usable, one
// byte more ends it.
TEST_P(SessionEnd, AClientMessageOver1MiBCloses1009) {
    constexpr std::size_t MiB = 1 << 20;
    {
        SCOPED_TRACE("exactly 1 MiB");
        Session s;
        ASSERT_TRUE(ok(bridge.open(s)));
        const Bytes big = playerInfoOfSize(MiB);
        ASSERT_TRUE(ok(s.ws->send(big)));
        ASSERT_TRUE(bridge.game().waitForFrames(s.conn, 1, WAIT));
        EXPECT_EQ(bridge.game().frames(s.conn).front(), frameFor(big));
        EXPECT_TRUE(joinsAGame(bridge.game(), s, "after a big name"));
    }
    {
        SCOPED_TRACE("one byte over 1 MiB");
        Session s;
        ASSERT_TRUE(ok(bridge.open(s)));
        // The bridge may close before it has taken the whole message, failing this send.
        (void)s.ws->send(playerInfoOfSize(MiB + 1));
        EXPECT_TRUE(closedWith(*s.ws, 1009, WAIT));
        EXPECT_TRUE(bridge.game().waitForPeerClosed(s.conn, PROMPT));
        // Nothing of the oversized message may be passed on, not even a shortened packet.
        EXPECT_TRUE(bridge.game().frames(s.conn).empty());
    }
}

TEST_P(SessionEnd, ASilentGameServerDoesNotEndTheSession) {
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    // Longer than the server pump's 5-second read deadline.
    const WsRead r = s.ws->read(6s);
    // A timeout means that neither data nor a close arrived in six seconds. The exchanges below
    // need the session open, hence the assertion.
    ASSERT_EQ(r.kind, WsRead::Kind::Timeout) << r;
    ASSERT_TRUE(bridge.game().send(s.conn, chat("still there?")));
    EXPECT_TRUE(receives(*s.ws, envelopeFor(chat("still there?"))));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "yes"));
}

TEST_P(SessionEnd, PipelinedMessagesAllReachTheGameServerBeforeItsConnectionCloses) {
    constexpr int COUNT = 200;
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    std::vector<Bytes> expected;
    for (int i = 0; i < COUNT; ++i) {
        // Every name differs (p0 to p199), so a lost, repeated or swapped message shows up in the
        // final comparison.
        const Bytes env = playerInfo("p" + std::to_string(i));
        ASSERT_TRUE(ok(s.ws->send(env)));
        expected.push_back(frameFor(env));
    }
    // Sent right behind the last message, when the bridge may still have many of the 200 to pass
    // on.
    ASSERT_TRUE(ok(s.ws->close()));
    ASSERT_TRUE(bridge.game().waitForPeerClosed(s.conn, WAIT));
    EXPECT_EQ(bridge.game().frames(s.conn), expected);
}

TEST_P(SessionEnd, OneSessionEndingLeavesTheOtherServing) {
    Session refused;
    Session other;
    ASSERT_TRUE(ok(bridge.open(refused)));
    ASSERT_TRUE(ok(bridge.open(other)));
    // The truncated envelope, which the bridge refuses with 1003.
    ASSERT_TRUE(ok(refused.ws->send(hex("0a 05 0a 03 61"))));
    EXPECT_TRUE(closedWith(*refused.ws, 1003, PROMPT));
    EXPECT_TRUE(bridge.game().waitForPeerClosed(refused.conn, PROMPT));
    // Checked after the refused session is fully gone, so the QUIET window covers the time in
    // which its teardown could have pulled the other one down.
    EXPECT_FALSE(bridge.game().waitForPeerClosed(other.conn, QUIET));
    EXPECT_TRUE(joinsAGame(bridge.game(), other, "unaffected"));
}

// The empty first argument leaves the test names without an instantiation prefix. Every test above
// runs once per transport.
INSTANTIATE_TEST_SUITE_P(, SessionEnd, testsupport::bothTransports(), testsupport::transportName);

}  // namespace
}  // namespace integration
