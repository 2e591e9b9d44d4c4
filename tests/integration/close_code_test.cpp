// The close code a client closes with: one it may send is answered with itself, the closing
// handshake as usual; one that no client may send (reserved, never on the wire, or above 4999,
// where no code is defined) is a protocol error, answered with 1002 and counted as one. A frame
// against the protocol counts the same.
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

std::string ends(const std::string& cause) {
    return "bridge_session_ends_total{cause=\"" + cause + "\"}";
}

TEST(CloseCode, ACodeNoClientMaySendIsAnsweredWith1002AndCountedAsAProtocolError) {
    struct Case {
        std::string name;
        WsFrame frame;
        std::uint16_t answer;  // the code of the bridge's close frame
        const char* cause;
    };
    std::vector<Case> cases;
    for (const std::uint16_t code : std::vector<std::uint16_t>{1000, 1001, 3000, 4999}) {
        cases.push_back({"close " + std::to_string(code),
                         WsFrame{.opcode = op::CLOSE, .payload = closePayload(code)}, code,
                         "client_closed"});
    }
    for (const std::uint16_t code :
         std::vector<std::uint16_t>{5000, 65535, 999, 1005, 1006, 1015}) {
        cases.push_back({"close " + std::to_string(code),
                         WsFrame{.opcode = op::CLOSE, .payload = closePayload(code)}, 1002,
                         "client_protocol_error"});
    }
    cases.push_back({"a data frame of opcode 3", WsFrame{.opcode = 3, .payload = {1, 2, 3}}, 1002,
                     "client_protocol_error"});

    Bridge bridge({.admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Metrics before, after;
        ASSERT_TRUE(scrape(bridge.adminPort(), before));
        RawWs ws;
        std::size_t conn = 0;
        ASSERT_TRUE(ok(bridge.open(ws, conn)));
        ASSERT_TRUE(ok(ws.send(c.frame)));
        const RawWsRead closing = ws.readUntilClose(WAIT);
        ASSERT_EQ(closing.kind, RawWsRead::Kind::Frame) << closing;
        EXPECT_EQ(closing.closeCode(), c.answer);
        ws.shutdownSend();
        EXPECT_TRUE(ws.waitForEof(PROMPT)) << "the client's connection closes";
        ASSERT_TRUE(bridge.game().waitForPeerClosed(conn, PROMPT)) << "the game connection closes";
        ASSERT_TRUE(scrape(bridge.adminPort(), after));
        EXPECT_EQ(after.value(ends(c.cause)).value_or(-1) - before.value(ends(c.cause)).value_or(0),
                  1.0);
    }
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "after every close"));
}

}  // namespace
}  // namespace integration
