// What travels through a running session, byte for byte, and the dial that opens one.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"

namespace integration {
namespace {

using transform::test::field40;

using Traffic = BridgeOverTransport;
using Dial = OverTransport;

// All cases run in one session, so each message is also shown to pass after the ones before it.
// The text cases expect the same kind of frame as the binary ones, so the WebSocket message type
// must not change the bytes sent to the game server. As a protobuf varint, 0x1361 would be e1 26,
// which is not valid UTF-8; hence the smaller number in the text join.
TEST_P(Traffic, ClientMessagesReachTheGameServerByteExactWhetherBinaryOrText) {
    struct Case {
        const char* name;
        Bytes message;
        bool binary;
        Bytes frame;
    };
    // A frame starts with a two-byte length, low byte first, that counts what follows it: 29 00 is
    // 41, the type byte 10 plus the 40-byte name field. The name is UTF-16, low byte first, with a
    // two-byte terminator.
    const Bytes abcFrame = concat({hex("29 00 10"), field40(hex("61 00 62 00 63 00 00 00"))});
    const Bytes secret = hex("73 00 65 00 63 00 72 00 65 00 74 00 00 00");
    // 0x41 keeps the envelope valid UTF-8, as a text message must be.
    const Case cases[] = {
        {"player info, binary", hex("0a 05 0a 03 61 62 63"), true, abcFrame},
        {"player info, text", hex("0a 05 0a 03 61 62 63"), false, abcFrame},
        {"join game, binary", joinGame(0x1361, 42, "secret"), true,
         concat({hex("31 00 12 61 13 00 00 2a 00 00 00"), field40(secret)})},
        {"join game, text", joinGame(0x41, 42, "secret"), false,
         concat({hex("31 00 12 41 00 00 00 2a 00 00 00"), field40(secret)})},
    };
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    // The game server's list of frames grows over the whole session, so the count expected is the
    // number sent so far, not one.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(ok(s.ws->send(c.message, c.binary)));
        ++sent;
        ASSERT_TRUE(bridge.game().waitForFrames(s.conn, sent, WAIT));
        const auto frames = bridge.game().frames(s.conn);
        // An exact count catches a message that became two frames, and it guarantees that back()
        // below has an element to return.
        ASSERT_EQ(frames.size(), sent);
        EXPECT_EQ(frames.back(), c.frame);
    }
    // 43 is 2 length bytes, 1 type byte and the 40-byte field. The join game's 51 adds two
    // four-byte numbers before its field: 2 + 1 + 4 + 4 + 40.
    EXPECT_EQ(cases[0].frame.size(), 43u);
    EXPECT_EQ(cases[2].frame.size(), 51u);
}

TEST_P(Traffic, JoinGameIsAnsweredWithTheRoomRulesAndAGreeting) {
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    // The player info must go first: the greeting checked below carries the name it gives, "abc".
    ASSERT_TRUE(ok(s.ws->send(playerInfo("abc"))));
    ASSERT_TRUE(ok(s.ws->send(joinGame(0x1361, 42, "secret"))));

    const WsRead rules = s.ws->read(WAIT);
    ASSERT_EQ(rules.kind, WsRead::Kind::Message) << rules;
    EXPECT_TRUE(rules.binary);
    EXPECT_EQ(rules.data, envelopeFor(devserver::roomRulesFrame(devserver::DEV_ROOM_RULES)));
    // Decoding the message as well checks the single fields against literal values, apart from the
    // byte comparison with what the helpers build.
    pb::VaroStocMsg rulesMsg;
    ASSERT_TRUE(rulesMsg.ParseFromArray(rules.data.data(), static_cast<int>(rules.data.size())));
    ASSERT_TRUE(rulesMsg.has_stoc_join_game());
    EXPECT_EQ(rulesMsg.stoc_join_game().lflist(), 1);
    EXPECT_EQ(rulesMsg.stoc_join_game().duel_rule(), 5);
    EXPECT_EQ(rulesMsg.stoc_join_game().start_lp(), 8000);
    EXPECT_EQ(rulesMsg.stoc_join_game().start_hand(), 5);
    EXPECT_EQ(rulesMsg.stoc_join_game().draw_count(), 1);
    EXPECT_EQ(rulesMsg.stoc_join_game().time_limit(), 180);

    const WsRead greeting = s.ws->read(WAIT);
    ASSERT_EQ(greeting.kind, WsRead::Kind::Message) << greeting;
    EXPECT_TRUE(greeting.binary);
    EXPECT_EQ(greeting.data, envelopeFor(chat("Welcome, abc!")));
    pb::VaroStocMsg chatMsg;
    ASSERT_TRUE(
        chatMsg.ParseFromArray(greeting.data.data(), static_cast<int>(greeting.data.size())));
    ASSERT_TRUE(chatMsg.has_stoc_chat());
    EXPECT_EQ(chatMsg.stoc_chat().player(), 0);
    EXPECT_EQ(chatMsg.stoc_chat().msg(), "Welcome, abc!");

    // Reading for a quiet period after the two expected messages shows that nothing more follows,
    // such as a second set of rules.
    EXPECT_EQ(s.ws->read(QUIET).kind, WsRead::Kind::Timeout) << "one answer per join game";
}

// The bytes of `frames`, cut into writes at `cuts` (offsets into their concatenation).
std::vector<Bytes> cutAt(const std::vector<Bytes>& frames, std::vector<std::size_t> cuts) {
    Bytes all;
    for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
    // The end of the bytes is added as the last cut, so empty `cuts` give one write holding
    // everything, and {5} gives bytes 0 to 4 and then the rest. Cuts must ascend and stay within
    // the total, as each one is the start of the next range.
    cuts.push_back(all.size());
    std::vector<Bytes> writes;
    std::size_t from = 0;
    for (const std::size_t to : cuts) {
        writes.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(from),
                            all.begin() + static_cast<std::ptrdiff_t>(to));
        from = to;
    }
    return writes;
}

std::vector<Bytes> onePerByte(const std::vector<Bytes>& frames) {
    std::vector<std::size_t> cuts;
    std::size_t total = 0;
    for (const Bytes& f : frames) total += f.size();
    // Cuts run from 1 to total - 1 because cutAt adds the final one: 3 bytes give cuts 1 and 2,
    // and so three writes of one byte.
    for (std::size_t i = 1; i < total; ++i) cuts.push_back(i);
    return cutAt(frames, cuts);
}

// However the bytes are cut into writes, the client must get one message per frame, in order. Each
// case opens its own session, so bytes left over from one cannot disturb the next.
TEST_P(Traffic, ServerBytesAreReadAsAStreamOfFrames) {
    const Bytes rules = devserver::roomRulesFrame(devserver::DEV_ROOM_RULES);
    std::vector<Bytes> tenChats;
    for (int i = 0; i < 10; ++i) tenChats.push_back(chat("b" + std::to_string(i)));
    const Bytes longChat = chat(std::string(3000, 'x'));  // longer than one read of the bridge

    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        std::vector<Bytes> writes;
        std::chrono::milliseconds pause;  // between writes, so that each arrives on its own
    };
    // `frames` says what must arrive and `writes` how the same bytes are sent. The cut at
    // rules.size() + 1 puts the whole rules frame and just the first byte of the chat's length in
    // one write, so the length itself has to be pieced together.
    const Case cases[] = {
        {"two frames in one write",
         {chat("one"), chat("two")},
         cutAt({chat("one"), chat("two")}, {}),
         0ms},
        {"a frame split across writes", {chat("split")}, cutAt({chat("split")}, {5}), 100ms},
        {"the room rules and a chat cut inside the chat's length",
         {rules, chat("after")},
         cutAt({rules, chat("after")}, {rules.size() + 1}),
         100ms},
        {"many frames one byte per write", tenChats, onePerByte(tenChats), 1ms},
        {"a frame longer than a read", {longChat}, cutAt({longChat}, {}), 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        ASSERT_TRUE(ok(bridge.open(s)));
        for (const Bytes& w : c.writes) {
            ASSERT_TRUE(bridge.game().send(s.conn, w));
            std::this_thread::sleep_for(c.pause);
        }
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            ASSERT_TRUE(receives(*s.ws, envelopeFor(c.frames[i])));
        }
        EXPECT_EQ(s.ws->read(QUIET).kind, WsRead::Kind::Timeout) << "each frame arrives once";
    }
}

TEST_P(Traffic, TheLogShowsTheWebSocketThenTheGameServerConnection) {
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    const std::string wsLine = std::string("Connection to ") + bridge.scheme() +
                               "://localhost:" + std::to_string(bridge.port()) +
                               " [websocket] succeeded!";
    const std::string tcpLine =
        "Connection to 127.0.0.1:" + std::to_string(bridge.gamePort()) + " [tcp] succeeded!";
    // The later of the two lines is awaited first; the copy of the log taken after it must then
    // already hold the WebSocket line if the order is right.
    const auto tcpAt = bridge.waitForMessage(tcpLine);
    ASSERT_TRUE(tcpAt);
    const auto messages = bridge.messages();
    // std::find compares whole lines, so extra text around the expected message fails the test
    // too.
    const auto wsAt = std::find(messages.begin(), messages.end(), wsLine);
    ASSERT_NE(wsAt, messages.end());
    EXPECT_EQ(messages[*tcpAt], tcpLine);
    EXPECT_LT(wsAt - messages.begin(), static_cast<std::ptrdiff_t>(*tcpAt));
    for (const std::string& line : bridge.process().logLines()) {
        EXPECT_TRUE(logMessage(line)) << "not in the log format: " << line;
    }
}

TEST_P(Dial, AFailedDialClosesTheClientWith1013AndTheBridgeGoesOn) {
    // No game server is started, so the dial to its port is refused. Two attempts show that the
    // first failure does not stop the bridge from taking the next client.
    Bridge bridge({.startGameServer = false, .tls = tls()});
    ASSERT_TRUE(ok(bridge.start()));
    const std::string wsLine = std::string("Connection to ") + bridge.scheme() +
                               "://localhost:" + std::to_string(bridge.port()) +
                               " [websocket] succeeded!";
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        // Taken before the session opens, so that the waits below cannot match lines of the
        // earlier attempt.
        const std::size_t logged = bridge.messages().size();
        Session s;
        // The WebSocket still opens: the client learns of the failed dial from the close code, not
        // from a refused upgrade.
        ASSERT_TRUE(ok(bridge.open(s)));
        EXPECT_TRUE(closedWith(*s.ws, 1013, PROMPT));
        const auto wsAt = bridge.waitForMessage(wsLine, logged);
        ASSERT_TRUE(wsAt);
        // The dial error is found by the game server's port, searching only after the WebSocket
        // line.
        const auto dialAt = bridge.waitForMessage(std::to_string(bridge.gamePort()), *wsAt + 1);
        ASSERT_TRUE(dialAt);
        const auto messages = bridge.messages();
        EXPECT_EQ(messages[*wsAt], wsLine);
        // The dial error follows the WebSocket line and the client's address.
        EXPECT_EQ(*dialAt, *wsAt + 2);
        EXPECT_EQ(messages[*wsAt + 1], "client address 127.0.0.1");
        EXPECT_NE(messages[*dialAt].find("refused"), std::string::npos) << messages[*dialAt];
        EXPECT_TRUE(bridge.process().isRunning());
    }
    // Searches the log from its start, and must run before the game server below comes up, since a
    // dial succeeds from then on.
    EXPECT_FALSE(bridge.waitForMessage("[tcp] succeeded!", 0, QUIET));

    // Each session dials anew: once the game server is up, sessions work.
    DevGameServer game({.log = false}, "127.0.0.1", bridge.gamePort());
    // This server listens on the port the bridge has been dialing all along, so the same bridge
    // process needs no restart to reach it.
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    ASSERT_TRUE(game.waitForConnections(1, WAIT));
    EXPECT_TRUE(joinsAGame(game, s, "late"));
}

// The empty first argument leaves the test names without a prefix; each test of the suite runs
// once per transport.
INSTANTIATE_TEST_SUITE_P(, Traffic, testsupport::bothTransports(), testsupport::transportName);
INSTANTIATE_TEST_SUITE_P(, Dial, testsupport::bothTransports(), testsupport::transportName);

}  // namespace
}  // namespace integration
