// The WebSocket protocol as a raw client exercises it, case by case: frame lengths at every
// length-encoding boundary, fragmented messages with control frames between fragments, and the
// frames a server must refuse. Each case has one outcome: its messages translated and delivered
// to the game server (and a ping answered), or a close frame with the right code, after which
// both of the session's connections close. The bridge serves on after every case.
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_ws.hpp"

namespace integration {
namespace {

using testsupport::closePayload;
using testsupport::RawWs;
using testsupport::RawWsRead;
using testsupport::WsFrame;
namespace op = testsupport::wsop;

// A player-info envelope of exactly `size` bytes (ASCII name, so also valid UTF-8).
Bytes envelopeOfSize(std::size_t size) {
    // The name's field and the message's take at most 8 bytes of tags and lengths below 2 MiB:
    // the search starts just below, not at an empty name, so a 64 KiB envelope costs a few
    // encodings rather than tens of thousands (minutes under ThreadSanitizer).
    constexpr std::size_t MAX_OVERHEAD = 8;
    for (std::size_t name = size > MAX_OVERHEAD ? size - MAX_OVERHEAD : 0; name <= size; ++name) {
        Bytes e = playerInfo(std::string(name, 'n'));
        if (e.size() == size) return e;
        if (e.size() > size) break;
    }
    ADD_FAILURE() << "no player-info envelope of " << size << " bytes";
    return {};
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

WsFrame frame(std::uint8_t opcode, Bytes payload, bool fin = true) {
    return WsFrame{.fin = fin, .opcode = opcode, .payload = std::move(payload)};
}

struct Case {
    std::string name;
    std::vector<WsFrame> frames;
    std::vector<Bytes> delivered;       // envelopes whose frames reach the game server, in order
    std::optional<Bytes> pong{};        // the payload of the pong the bridge answers with
    std::uint16_t closeCode = 0;        // 0: the session stays open
    // The client keeps its side open after the close frame; otherwise it closes it, as a client
    // does once the closing handshake is over.
    bool clientLingers = false;
};

std::vector<Case> cases() {
    const Bytes e = playerInfo("fragmented");
    const Bytes e125 = envelopeOfSize(125), e126 = envelopeOfSize(126);
    const Bytes e65535 = envelopeOfSize(65535), e65536 = envelopeOfSize(65536);
    WsFrame rsv1 = frame(op::BINARY, e);
    rsv1.rsv = 4;
    WsFrame rsv2 = frame(op::BINARY, e);
    rsv2.rsv = 2;
    WsFrame rsv3 = frame(op::BINARY, e);
    rsv3.rsv = 1;
    WsFrame unmasked = frame(op::BINARY, e);
    unmasked.masked = false;
    const Bytes half1 = slice(e, 0, 5), half2 = slice(e, 5, e.size());
    const Bytes big(1024 * 1024, 'x');
    std::vector<Case> out = {
        {"a 125-byte message", {frame(op::BINARY, e125)}, {e125}},
        {"a 126-byte message", {frame(op::BINARY, e126)}, {e126}},
        {"a 65535-byte message", {frame(op::BINARY, e65535)}, {e65535}},
        {"a 65536-byte message", {frame(op::BINARY, e65536)}, {e65536}},
        {"an empty message: no envelope to translate", {frame(op::BINARY, {})}, {}, {}, 1003},
        {"fragments with a ping between them",
         {frame(op::BINARY, half1, false), frame(op::PING, text("between")),
          frame(op::CONTINUATION, half2)},
         {e},
         text("between")},
        {"text fragments with an unsolicited pong between them",
         {frame(op::TEXT, slice(e, 0, 3), false), frame(op::CONTINUATION, slice(e, 3, 9), false),
          frame(op::PONG, text("unasked")), frame(op::CONTINUATION, slice(e, 9, e.size()))},
         {e}},
        {"a ping of 125 bytes is answered", {frame(op::PING, Bytes(125, 'p'))}, {},
         Bytes(125, 'p')},
        {"RSV1 without an extension", {rsv1}, {}, {}, 1002},
        {"RSV2", {rsv2}, {}, {}, 1002},
        {"RSV3", {rsv3}, {}, {}, 1002},
        {"data opcode 3", {frame(3, e)}, {}, {}, 1002},
        {"control opcode 0xB", {frame(0xB, {})}, {}, {}, 1002},
        {"an unmasked client frame", {unmasked}, {}, {}, 1002},
        {"a ping of 126 bytes", {frame(op::PING, Bytes(126, 'p'))}, {}, {}, 1002},
        {"a fragmented ping", {frame(op::PING, text("p"), false)}, {}, {}, 1002},
        {"a close frame with a 1-byte payload", {frame(op::CLOSE, Bytes{0x03})}, {}, {}, 1002},
        {"a continuation with no message begun", {frame(op::CONTINUATION, e)}, {}, {}, 1002},
        {"a new message inside a fragmented one",
         {frame(op::BINARY, half1, false), frame(op::BINARY, half2)}, {}, {}, 1002},
        {"a text message that is not UTF-8", {frame(op::TEXT, Bytes{0x0a, 0xff, 0xfe})}, {}, {},
         1007},
        {"fragments that add up to more than 1 MiB",
         {frame(op::BINARY, big, false), frame(op::CONTINUATION, Bytes(16, 'x'))}, {}, {}, 1009},
        {"a close frame in the middle of a fragmented message",
         {frame(op::BINARY, half1, false), frame(op::CLOSE, closePayload(1000))}, {}, {}, 1000},
        {"a close frame whose reason is not UTF-8",
         {frame(op::CLOSE, Bytes{0x03, 0xe8, 0xff, 0xfe})}, {}, {}, 1002},
        {"close 1000 is answered with 1000", {frame(op::CLOSE, closePayload(1000, "bye"))}, {}, {},
         1000},
        {"close 4999 (private use) is answered", {frame(op::CLOSE, closePayload(4999))}, {}, {},
         4999},
        // The WebSocket layer takes every code above 4999 for a valid one and would echo it;
        // the bridge answers it as a protocol error.
        {"close 5000 is answered with 1002", {frame(op::CLOSE, closePayload(5000))}, {}, {}, 1002},
        {"a client that keeps its side open after a refused frame is cut off",
         {frame(3, e)}, {}, {}, 1002, true},
    };
    // Codes a close frame may not carry.
    for (const std::uint16_t code :
         std::vector<std::uint16_t>{0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2999}) {
        out.push_back({"close code " + std::to_string(code), {frame(op::CLOSE, closePayload(code))},
                       {}, {}, 1002});
    }
    return out;
}

using Conformance = BridgeTest;

TEST_F(Conformance, EveryCaseHasItsOutcomeAndTheBridgeServesOn) {
    std::size_t connections = 0;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        RawWs ws;
        ASSERT_TRUE(ok(ws.open(bridge.port(), WAIT)));
        ASSERT_TRUE(bridge.game().waitForConnections(connections + 1, WAIT));
        const std::size_t conn = connections++;
        for (const WsFrame& f : c.frames) {
            // A server may close before it has read every frame of a refused case.
            if (transform::Error err = ws.send(f); err && c.closeCode == 0) FAIL() << err.text;
        }
        if (c.pong) {
            const RawWsRead r = ws.read(WAIT);
            ASSERT_EQ(r.kind, RawWsRead::Kind::Frame) << r.error;
            EXPECT_EQ(r.frame.opcode, op::PONG);
            EXPECT_EQ(r.frame.payload, *c.pong);
        }
        if (!c.delivered.empty()) {
            ASSERT_TRUE(bridge.game().waitForFrames(conn, c.delivered.size(), WAIT));
            const auto frames = bridge.game().frames(conn);
            ASSERT_EQ(frames.size(), c.delivered.size());
            for (std::size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(frames[i], frameFor(c.delivered[i])) << "message " << i;
            }
        }
        if (c.closeCode == 0) {
            EXPECT_EQ(ws.read(QUIET).kind, RawWsRead::Kind::Timeout) << "the session stays open";
            continue;
        }
        const RawWsRead closing = ws.readUntilClose(WAIT);
        ASSERT_EQ(closing.kind, RawWsRead::Kind::Frame) << closing.error;
        EXPECT_EQ(closing.closeCode(), c.closeCode);
        if (!c.clientLingers) ws.shutdownSend();
        // A lingering client is cut off after the teardown grace, 1 s.
        const auto closeWithin = c.clientLingers ? 2 * PROMPT : PROMPT;
        EXPECT_TRUE(ws.waitForEof(closeWithin)) << "the client's connection closes";
        EXPECT_TRUE(bridge.game().waitForPeerClosed(conn, closeWithin))
            << "the game connection closes";
        if (c.delivered.empty()) {
            EXPECT_TRUE(bridge.game().frames(conn).empty());
        }
    }
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "after every case"));
}

}  // namespace
}  // namespace integration
