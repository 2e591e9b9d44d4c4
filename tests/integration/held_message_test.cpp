// A client may keep a message unfinished for as long as it likes: a first frame just short of the
// 1 MiB limit, then empty continuations, never the last. What the bridge holds for it while it
// waits must stay the message and a little room, not double with it; and when the message is
// finished at last, it is handled as any other: delivered at up to 1 MiB, refused with 1009 beyond.
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_ws.hpp"

namespace integration {
namespace {

using testsupport::RawWs;
using testsupport::RawWsRead;
using testsupport::WsFrame;
namespace op = testsupport::wsop;

constexpr std::size_t MiB = 1 << 20;
constexpr std::size_t HELD = MiB - 16;  // 1,048,560: the first frame, left unfinished
// What one held message may add to the bridge: the message itself and a little room; reading it
// into room that doubles would hold 2 MiB.
constexpr long PER_SESSION_BOUND_KIB = 1280;

// A player-info envelope of `size` bytes: its two length fields take three bytes each here.
Bytes envelopeOf(std::size_t size) {
    Bytes e = playerInfo(std::string(size - 8, 'a'));
    EXPECT_EQ(e.size(), size);
    return e;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(HeldMessage, AnUnfinishedMessageHoldsLittleMoreThanItselfAndIsHandledOnceFinished) {
    struct Finish {
        const char* name;
        std::size_t total;        // the message's size once finished
        std::uint16_t closeCode;  // 0: delivered
    };
    const Finish finishes[] = {
        {"finished by an empty last frame", HELD, 0},
        {"finished at exactly the limit", MiB, 0},
        {"finished one byte beyond the limit", MiB + 1, 1009},
    };
    constexpr int SESSIONS = 18;
    // One loop: what its thread's allocator keeps of a message's growth counts once.
    Bridge bridge({.args = {"--loops", "1", "--ping-interval", "0"}});
    ASSERT_TRUE(ok(bridge.start()));
    std::this_thread::sleep_for(QUIET);  // start()'s probe of the port has ended

    // A warm-up session, finished at once, leaves the allocator what any message's growth leaves.
    {
        RawWs warm;
        std::size_t conn = 0;
        ASSERT_TRUE(ok(bridge.open(warm, conn)));
        ASSERT_TRUE(ok(warm.send(WsFrame{.payload = envelopeOf(HELD)})));
        ASSERT_TRUE(bridge.game().waitForFrames(conn, 1, WAIT));
    }

    std::vector<Bytes> messages;
    for (const Finish& f : finishes) messages.push_back(envelopeOf(f.total));
    std::vector<RawWs> clients(SESSIONS);
    std::vector<std::size_t> conns(SESSIONS);
    const long before = residentKib(bridge.process().pid());
    for (int i = 0; i < SESSIONS; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        ASSERT_TRUE(ok(bridge.open(clients[i], conns[i])));
        const Bytes& m = messages[static_cast<std::size_t>(i) % messages.size()];
        ASSERT_TRUE(ok(clients[i].send(WsFrame{.fin = false, .payload = slice(m, 0, HELD)})));
        for (int k = 0; k < 8; ++k) {
            ASSERT_TRUE(ok(
                clients[i].send(WsFrame{.fin = false, .opcode = op::CONTINUATION, .payload = {}})));
        }
        // Its pong comes once the bridge has read every frame before the ping.
        ASSERT_TRUE(ok(clients[i].send(WsFrame{.opcode = op::PING, .payload = {}})));
        const RawWsRead pong = clients[i].read(WAIT);
        ASSERT_EQ(pong.kind, RawWsRead::Kind::Frame) << pong;
        ASSERT_EQ(pong.frame.opcode, op::PONG);
    }
    const long after = residentKib(bridge.process().pid());
    const long perSession = (after - before) / SESSIONS;
    RecordProperty("resident_growth_per_session_kib", std::to_string(perSession));
#ifndef BRIDGE_SANITIZED  // the sanitizers' quarantine and shadow memory swamp the figure
    EXPECT_LT(perSession, PER_SESSION_BOUND_KIB)
        << before << " KiB before, " << after << " KiB with " << SESSIONS << " held messages";
#endif

    for (int i = 0; i < SESSIONS; ++i) {
        const Finish& f = finishes[static_cast<std::size_t>(i) % std::size(finishes)];
        SCOPED_TRACE(std::string(f.name) + ", session " + std::to_string(i));
        const Bytes& m = messages[static_cast<std::size_t>(i) % messages.size()];
        ASSERT_TRUE(ok(clients[i].send(
            WsFrame{.opcode = op::CONTINUATION, .payload = slice(m, HELD, m.size())})));
        if (f.closeCode == 0) {
            ASSERT_TRUE(bridge.game().waitForFrames(conns[i], 1, WAIT));
            EXPECT_EQ(bridge.game().frames(conns[i]).front(), frameFor(m));
            EXPECT_EQ(clients[i].read(QUIET).kind, RawWsRead::Kind::Timeout)
                << "the session stays open";
        } else {
            const RawWsRead closing = clients[i].readUntilClose(WAIT);
            ASSERT_EQ(closing.kind, RawWsRead::Kind::Frame) << closing;
            EXPECT_EQ(closing.closeCode(), f.closeCode);
            clients[i].shutdownSend();
            EXPECT_TRUE(bridge.game().waitForPeerClosed(conns[i], PROMPT));
            EXPECT_TRUE(bridge.game().frames(conns[i]).empty());
        }
    }
}

}  // namespace
}  // namespace integration
