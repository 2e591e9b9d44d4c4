// --stall-timeout: a peer that takes no byte for that long while bytes wait for it ends its
// session, judged by what the peer's TCP acknowledges rather than by what the bridge writes. A
// client that never reads gets its connection closed and the game server's connection closes; a
// game server that never reads leaves its client close 1011. A reader that takes a little every
// few hundred milliseconds is not stalled, and with --stall-timeout 0 nothing is.
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_ws.hpp"

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::RawWs;
using testsupport::RawWsRead;
using testsupport::Transport;
using testsupport::WsFrame;
namespace wsop = testsupport::wsop;

constexpr std::chrono::milliseconds TIMEOUT = 2s;  // --stall-timeout of the rows that have one
// A stall is found a tick or two late (a quarter of the timeout each), then the teardown grace
// (1 s), and a margin for a loaded machine.
constexpr std::chrono::milliseconds ENDS_WITHIN = TIMEOUT + 4s;
// How long a session that must last is watched: well past the timeout.
constexpr std::chrono::milliseconds LASTS = 3 * TIMEOUT;
// More of the largest chats (98 KB envelopes each) than the kernel buffers and the bridge hold
// toward a client, and than a slow reader takes in LASTS.
constexpr std::size_t CHATS = 200;

enum class Stalled { Client, Server };

struct Row {
    const char* name;          // for the test's name
    const char* stallTimeout;  // --stall-timeout
    Stalled side;              // the side that stops taking
    // The client reads one message this often; zero: it never reads. Only for Stalled::Client.
    std::chrono::milliseconds readEvery;
    const char* cause;  // the label the session ends with; null: it lasts
};

const Row ROWS[] = {
    {"ClientNeverReads", "2s", Stalled::Client, 0ms, "client_stalled"},
    {"ServerNeverReads", "2s", Stalled::Server, 0ms, "server_stalled"},
    {"ClientReadsSlowly", "2s", Stalled::Client, 300ms, nullptr},
    {"ClientNeverReadsWithTheWatchOff", "0", Stalled::Client, 0ms, nullptr},
};

void PrintTo(const Row& r, std::ostream* out) { *out << r.name; }

class StallTimeout : public ::testing::TestWithParam<std::tuple<Row, Transport>> {
protected:
    static const Row& row() { return std::get<0>(GetParam()); }
    static bool tls() { return std::get<1>(GetParam()) == Transport::Tls; }
};

std::string rowName(const ::testing::TestParamInfo<std::tuple<Row, Transport>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == Transport::Tls ? "Tls" : "Plain");
}

// Join-game messages written as fast as the bridge takes them toward a game server that reads
// nothing, until the bridge stops taking them (held back) or `until` passes.
void floodUntilHeldBack(RawWs& client, Clock::time_point until) {
    const Bytes oneFrame = testsupport::encodeFrame(WsFrame{.payload = joinGame(4930, 7, "flood")});
    Bytes batch;
    for (int i = 0; i < 4096; ++i) batch.insert(batch.end(), oneFrame.begin(), oneFrame.end());
    while (Clock::now() < until && client.writeFor(batch, 500ms) == batch.size()) {
    }
}

std::size_t countContaining(const std::vector<std::string>& lines, std::size_t from,
                            std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t i = from; i < lines.size(); ++i)
        n += lines[i].find(needle) != std::string::npos;
    return n;
}

TEST_P(StallTimeout, APeerThatTakesNothingEndsItsSessionAndOneThatTakesALittleDoesNot) {
    const Row& r = row();
    std::vector<std::string> args = NO_PINGS;
    args.insert(args.end(), {"--stall-timeout", r.stallTimeout});
    Bridge bridge(
        {.game = {.answerJoinGame = true, .readIncoming = r.side != Stalled::Server, .log = false},
         .args = args,
         .admin = true,
         .tls = tls()});
    ASSERT_TRUE(ok(bridge.start()));
    RawWs client;
    std::size_t conn = 0;
    ASSERT_TRUE(ok(bridge.open(client, conn)));
    const std::size_t logged = bridge.messages().size();

    // The client is heard: it sends, whether it reads or not.
    ASSERT_TRUE(ok(client.send(WsFrame{.payload = playerInfo("stalling")})));
    const auto began = Clock::now();
    if (r.side == Stalled::Client) {
        for (std::size_t i = 0; i < CHATS; ++i)
            ASSERT_TRUE(bridge.game().send(conn, largestChat(i)));
    } else {
        floodUntilHeldBack(client, began + ENDS_WITHIN);
    }

    if (r.cause != nullptr) {
        const auto deadline = began + ENDS_WITHIN;
        const std::string end = std::string("cause ") + r.cause;
        const auto at = bridge.waitForMessage(end, logged, until(deadline));
        ASSERT_TRUE(at) << "the session did not end with " << r.cause;
        EXPECT_GE(Clock::now() - began, TIMEOUT) << "ended before the stall timeout";
        const char* said = r.side == Stalled::Client ? "the client took nothing for "
                                                     : "the game server took nothing for ";
        EXPECT_EQ(countContaining(bridge.messages(), logged, said), 1u);
        EXPECT_TRUE(bridge.game().waitForPeerClosed(conn, WAIT));
        if (r.side == Stalled::Server) {
            const RawWsRead close = client.readUntilClose(WAIT);
            ASSERT_EQ(close.kind, RawWsRead::Kind::Frame) << close;
            EXPECT_EQ(close.closeCode(), 1011) << close;
        }
        EXPECT_TRUE(client.waitForEof(WAIT)) << "the bridge left the client's connection open";
        Metrics m;
        ASSERT_TRUE(scrape(bridge.adminPort(), m));
        EXPECT_EQ(m.value(std::string("bridge_session_ends_total{cause=\"") + r.cause + "\"}"),
                  1.0);
        return;
    }

    // The session lasts: a slow reader gets every chat whole and in order as it goes.
    std::size_t arrived = 0;
    if (r.readEvery > 0ms) {
        while (Clock::now() - began < LASTS) {
            std::this_thread::sleep_for(r.readEvery);
            const RawWsRead m = client.readMessage(WAIT);
            ASSERT_EQ(m.kind, RawWsRead::Kind::Frame) << "chat " << arrived << ": " << m;
            ASSERT_TRUE(m.frame.opcode == wsop::BINARY &&
                        m.frame.payload == envelopeFor(largestChat(arrived)))
                << "chat " << arrived << " is not whole or not in its place: " << m;
            ++arrived;
        }
    } else {
        std::this_thread::sleep_for(LASTS);
    }
    RecordProperty("chats_read", std::to_string(arrived));
    EXPECT_EQ(countContaining(bridge.messages(), logged, "session ended"), 0u);
    EXPECT_FALSE(bridge.game().waitForPeerClosed(conn, 0ms));
    const RawWsRead next = client.readMessage(WAIT);
    ASSERT_EQ(next.kind, RawWsRead::Kind::Frame) << next;
    EXPECT_TRUE(next.frame.payload == envelopeFor(largestChat(arrived)))
        << "chat " << arrived << " is not whole or not in its place: " << next;
}

INSTANTIATE_TEST_SUITE_P(, StallTimeout,
                         ::testing::Combine(::testing::ValuesIn(ROWS),
                                            testsupport::bothTransports()),
                         rowName);

}  // namespace
}  // namespace integration
