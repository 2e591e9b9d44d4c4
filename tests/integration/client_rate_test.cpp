// --client-rate: a client that sends more messages than the rate, beyond a burst of twice it, is
// cut off with 1008 and counted as a flood; one that keeps below the rate is never touched.
#include <string>
#include <thread>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_ws.hpp"

namespace integration {
namespace {

using testsupport::RawWs;
using testsupport::RawWsRead;
using testsupport::WsFrame;

constexpr int RATE = 50;

std::string floods() { return "bridge_session_ends_total{cause=\"client_flood\"}"; }

TEST(ClientRate, AClientBeyondTheRateIsClosedWith1008AndOneBelowItIsUntouched) {
    Bridge bridge(
        {.args = {"--client-rate", std::to_string(RATE), "--ping-interval", "0"}, .admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    const Bytes message = playerInfo("steady");

    // 40 a second for three seconds: every message reaches the game server, nothing closes.
    {
        SCOPED_TRACE("a client below the rate");
        RawWs steady;
        std::size_t conn = 0;
        ASSERT_TRUE(ok(bridge.open(steady, conn)));
        constexpr int MESSAGES = 120;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < MESSAGES; ++i) {
            std::this_thread::sleep_until(start + i * 25ms);
            ASSERT_TRUE(ok(steady.send(WsFrame{.payload = message})));
        }
        ASSERT_TRUE(bridge.game().waitForFrames(conn, MESSAGES, WAIT));
        EXPECT_EQ(bridge.game().frames(conn).size(), std::size_t{MESSAGES});
        EXPECT_EQ(steady.read(QUIET).kind, RawWsRead::Kind::Timeout) << "the session stays open";
    }

    // 1000 as fast as the client can write them: the burst of 2 * RATE goes through, and the
    // message after it (give or take what the rate refills meanwhile) ends the session.
    SCOPED_TRACE("a client beyond the rate");
    Metrics before, after;
    ASSERT_TRUE(scrape(bridge.adminPort(), before));
    const std::size_t logged = bridge.messages().size();
    RawWs flood;
    std::size_t conn = 0;
    ASSERT_TRUE(ok(bridge.open(flood, conn)));
    const Bytes oneFrame = testsupport::encodeFrame(WsFrame{.payload = playerInfo("flood")});
    Bytes batch;
    for (int i = 0; i < 1000; ++i) batch.insert(batch.end(), oneFrame.begin(), oneFrame.end());
    flood.writeFor(batch, WAIT);
    const RawWsRead closing = flood.readUntilClose(WAIT);
    ASSERT_EQ(closing.kind, RawWsRead::Kind::Frame) << closing;
    EXPECT_EQ(closing.closeCode(), 1008);
    flood.shutdownSend();
    EXPECT_TRUE(flood.waitForEof(2 * PROMPT)) << "the client's connection closes";
    ASSERT_TRUE(bridge.game().waitForPeerClosed(conn, PROMPT)) << "the game connection closes";
    const std::size_t delivered = bridge.game().frames(conn).size();
    EXPECT_GE(delivered, std::size_t{2 * RATE});
    EXPECT_LT(delivered, std::size_t{2 * RATE + 10});
    const auto line = bridge.waitForMessage("messages a second", logged, PROMPT);
    ASSERT_TRUE(line);
    EXPECT_EQ(bridge.messages()[*line],
              "the client sent more than 50 messages a second (bursts of 100 allowed): closing "
              "with 1008");
    ASSERT_TRUE(scrape(bridge.adminPort(), after));
    EXPECT_EQ(after.value(floods()).value_or(-1) - before.value(floods()).value_or(0), 1.0);
    // The steady client's end line may come after `logged` too: the flood's is looked for by its
    // cause.
    const auto end = bridge.waitForMessage("cause client_flood", logged, PROMPT);
    ASSERT_TRUE(end);
    EXPECT_TRUE(bridge.messages()[*end].starts_with("session ended: client 127.0.0.1, cause "
                                                    "client_flood"))
        << bridge.messages()[*end];
}

}  // namespace
}  // namespace integration
