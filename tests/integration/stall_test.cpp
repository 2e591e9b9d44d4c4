// Sessions in which one peer stalls: a game server that takes nothing, a client that reads
// nothing. The bridge holds back only the stalled session and holds a few MiB at most for it,
// however large its messages are; other sessions keep their pace; and a stalled session still
// ends promptly when the bridge is signalled, when its other peer goes away, or when the game
// server ends its stream: a peer that does not take what is left for it gets the teardown grace
// (1 s), no more.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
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

constexpr std::size_t MiB = 1 << 20;
// What one stalled session may add to the bridge's resident memory. The kernel's socket buffers
// are not the process's memory.
constexpr long STALL_BOUND_KIB = 8 * 1024;
// The teardown grace and a margin: how soon a stalled session's end reaches both sides.
constexpr std::chrono::milliseconds ENDS_WITHIN = 2s;

// The bridge's largest resident size while the watch lives, against its size when the watch
// began: sampled every few milliseconds on a thread of its own, so that a transient peak counts.
class MemoryWatch {
public:
    explicit MemoryWatch(pid_t pid)
        : pid_(pid),
          before_(residentKib(pid)),
          peak_(before_),
          sampler_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  sample();
                  std::this_thread::sleep_for(5ms);
              }
          }) {}

    long growthKib() {
        sample();
        return peak_.load() - before_;
    }
    long beforeKib() const { return before_; }
    long peakKib() const { return peak_.load(); }

private:
    void sample() {
        const long now = residentKib(pid_);
        long seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
    }

    pid_t pid_;
    long before_;
    std::atomic<long> peak_;
    std::jthread sampler_;
};

using Stall = OverTransport;

// The growth is recorded as the test property `name`, checked against `boundKib`.
::testing::AssertionResult grewLessThan(MemoryWatch& memory, long boundKib, const char* name) {
    const long growth = memory.growthKib();
    ::testing::Test::RecordProperty(name, std::to_string(growth));
#ifdef BRIDGE_SANITIZED
    // The sanitizers hold freed memory in quarantine and shadow what is live: under them the
    // resident size says nothing of what the bridge holds.
    (void)boundKib;
    return ::testing::AssertionSuccess();
#endif
    if (growth < boundKib) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the bridge grew by " << growth << " KiB (from " << memory.beforeKib()
           << " to a peak of " << memory.peakKib() << "), bound " << boundKib;
}

// Join-game messages written as fast as the bridge takes them toward a game server that reads
// nothing, until the bridge stops taking them. True once held back (at most ~80 MiB written).
::testing::AssertionResult floodUntilHeldBack(RawWs& client) {
    const Bytes oneFrame = testsupport::encodeFrame(WsFrame{.payload = joinGame(4930, 7, "flood")});
    Bytes batch;
    for (int i = 0; i < 4096; ++i) batch.insert(batch.end(), oneFrame.begin(), oneFrame.end());
    std::size_t written = 0;
    for (int i = 0; i < 1024; ++i) {
        const std::size_t n = client.writeFor(batch, 1s);
        written += n;
        if (n < batch.size()) {
            ::testing::Test::RecordProperty("bytes_until_held_back", std::to_string(written));
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure()
           << "the bridge took " << written << " bytes without pushing back";
}

// The largest message a client may send: a player-info envelope of exactly 1 MiB (its name is
// cut to 20 units in the packet).
Bytes largestClientMessage() {
    // Both length fields take three bytes at this size: 8 bytes of tags and lengths.
    return playerInfo(std::string(MiB - 8, 'a'));
}

// `count` of the largest chats, numbered from 0, queued at the game server toward `conn` in
// batches, so that the test never holds them twice over.
void sendLargestChats(DevGameServer& game, std::size_t conn, std::size_t count) {
    constexpr std::size_t BATCH = 100;
    for (std::size_t i = 0; i < count; i += BATCH) {
        Bytes batch;
        for (std::size_t j = i; j < std::min(count, i + BATCH); ++j) {
            const Bytes c = largestChat(j);
            batch.insert(batch.end(), c.begin(), c.end());
        }
        game.send(conn, batch);
    }
}

// The bytes on their way toward the one client of the bridge listening on `port`: those its
// established connection holds to send and those the client's end holds unread (tx_queue and
// rx_queue of /proc/net/tcp).
std::size_t towardTheClient(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::size_t bytes = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state != "01" || queues.find(':') == std::string::npos) continue;  // 01: established
        const auto portOf = [](const std::string& address) {
            return std::stoul(address.substr(address.find(':') + 1), nullptr, 16);
        };
        if (portOf(local) == port) bytes += std::stoul(queues.substr(0, 8), nullptr, 16);
        if (portOf(remote) == port) bytes += std::stoul(queues.substr(9), nullptr, 16);
    }
    return bytes;
}

// Queues the largest chats toward `conn` one at a time, until the way toward its client, which
// reads nothing, takes no more: the last chat's envelope did not get under way within 200 ms, so
// the bridge holds it. The number of chats sent; nullopt when the way never filled up.
std::optional<std::size_t> fillTowardTheClient(Bridge& bridge, std::size_t conn) {
    const std::size_t envelope = envelopeFor(largestChat(0)).size();
    std::size_t before = towardTheClient(bridge.port());
    for (std::size_t i = 0; i < 200; ++i) {
        bridge.game().send(conn, largestChat(i));
        const auto settle = Clock::now() + 200ms;
        std::size_t now = before;
        while (now < before + envelope / 2 && Clock::now() < settle) {
            std::this_thread::sleep_for(5ms);
            now = towardTheClient(bridge.port());
        }
        if (now < before + envelope / 2) return i + 1;
        before = now;
    }
    return std::nullopt;
}

TEST_P(Stall, ASignalEndsASessionHeldBackByItsGameServerWithClose1001AndExit0) {
    Bridge bridge({.game = {.answerJoinGame = true, .readIncoming = false, .log = false},
                   .args = NO_PINGS,
                   .tls = tls()});
    ASSERT_TRUE(ok(bridge.start()));
    RawWs client;
    std::size_t conn = 0;
    ASSERT_TRUE(ok(bridge.open(client, conn)));
    ASSERT_TRUE(floodUntilHeldBack(client));

    const auto deadline = Clock::now() + 2s;
    ASSERT_TRUE(bridge.process().sendSignal(SIGTERM));
    // The game server answers nothing: the close frame is the first thing the client gets.
    const RawWsRead r = client.readMessage(until(deadline));
    ASSERT_EQ(r.kind, RawWsRead::Kind::Frame) << r;
    EXPECT_EQ(r.frame.opcode, wsop::CLOSE) << r;
    EXPECT_EQ(r.closeCode(), 1001) << r;
    // The bridge's unsent packets must not keep the game connection half alive either.
    EXPECT_TRUE(bridge.game().waitForPeerClosed(conn, until(deadline)));
    EXPECT_EQ(bridge.process().waitExit(until(deadline)), ExitStatus::exitCode(0));
}

// A plain close of the flooding client is no case: its end of stream would wait behind the bytes
// it wrote and the bridge has not taken, and so never reach the bridge.
TEST_P(Stall, AClientVanishingWhileHeldBackEndsItsSessionWithinTheGrace) {
    Bridge bridge({.game = {.answerJoinGame = true, .readIncoming = false, .log = false},
                   .args = NO_PINGS,
                   .tls = tls()});
    ASSERT_TRUE(ok(bridge.start()));
    RawWs client;
    std::size_t conn = 0;
    ASSERT_TRUE(ok(bridge.open(client, conn)));
    ASSERT_TRUE(floodUntilHeldBack(client));

    const std::size_t logged = bridge.messages().size();
    const auto deadline = Clock::now() + ENDS_WITHIN;
    client.abort();
    // The packets queued for the game server get the grace, then its connection closes.
    EXPECT_TRUE(bridge.game().waitForPeerClosed(conn, until(deadline)));
    EXPECT_TRUE(bridge.waitForMessage("varoEndpoint finished", logged, until(deadline)));

    ASSERT_TRUE(bridge.process().isRunning());
    Session fresh;
    ASSERT_TRUE(ok(bridge.open(fresh)));
    ASSERT_TRUE(bridge.game().resumeReading(fresh.conn));
    EXPECT_TRUE(joinsAGame(bridge.game(), fresh, "after vanishing"));
}

TEST_P(Stall, TheGameServerEndingItsStreamEndsASessionWhoseClientNeverReadsWithinTheGrace) {
    Bridge bridge({.args = NO_PINGS, .tls = tls()});
    ASSERT_TRUE(ok(bridge.start()));
    RawWs client;
    std::size_t conn = 0;
    ASSERT_TRUE(ok(bridge.open(client, conn)));
    // The game server's end of stream reaches the bridge only once the bridge has read or
    // buffered every byte before it, so the chats before it fill the way toward the client and
    // leave no more than one for the bridge to hold.
    const std::size_t logged = bridge.messages().size();
    const auto sent = fillTowardTheClient(bridge, conn);
    ASSERT_TRUE(sent) << "the way toward a client that reads nothing never filled up";
    RecordProperty("chats_sent", std::to_string(*sent));
    ASSERT_TRUE(bridge.game().closeConnection(conn));
    const auto deadline = Clock::now() + ENDS_WITHIN;
    EXPECT_TRUE(bridge.waitForMessage("varoEndpoint finished", logged, until(deadline)));
    EXPECT_TRUE(bridge.game().waitForPeerClosed(conn, until(deadline)));

    // What reached the client before its connection closed is whole and in order.
    const auto drained = Clock::now() + WAIT;
    std::size_t arrived = 0;
    RawWsRead r;
    while (true) {
        r = client.readMessage(until(drained));
        if (r.kind != RawWsRead::Kind::Frame || r.frame.opcode == wsop::CLOSE) break;
        ASSERT_LT(arrived, *sent) << "more chats than were sent";
        ASSERT_TRUE(r.frame.payload == envelopeFor(largestChat(arrived)))
            << "chat " << arrived << " is not whole or not in its place: " << r;
        ++arrived;
    }
    RecordProperty("chats_delivered", std::to_string(arrived));
    if (r.kind == RawWsRead::Kind::Frame) {  // the close frame: the end of the stream follows it
        EXPECT_TRUE(client.waitForEof(until(drained))) << "the bridge left the connection open";
    } else {
        EXPECT_EQ(r.kind, RawWsRead::Kind::Eof) << "the bridge left the connection open: " << r;
    }
}

TEST_P(Stall, AClientThatNeverReadsCostsTheBridgeAFewMiBEvenForTheLargestChats) {
    Bridge bridge({.args = NO_PINGS, .tls = tls()});
    ASSERT_TRUE(ok(bridge.start()));
    Session other;
    ASSERT_TRUE(ok(bridge.open(other)));
    ASSERT_TRUE(joinsAGame(bridge.game(), other, "other"));
    RawWs slow;
    std::size_t conn = 0;
    ASSERT_TRUE(ok(bridge.open(slow, conn)));

    // 256 MiB of packets at the game server, 384 MiB of envelopes: far beyond every buffer
    // between, and as many packets as a queue counted in items might take whole. Under the
    // sanitizers, where memory is not measured, a quarter keeps the run within its time.
#ifdef BRIDGE_SANITIZED
    constexpr std::size_t CHATS = 1000;
#else
    constexpr std::size_t CHATS = 4000;
#endif
    ASSERT_EQ(largestChat(0).size(), 2u + 0xFFFF);
    MemoryWatch memory(bridge.process().pid());
    sendLargestChats(bridge.game(), conn, CHATS);
    std::this_thread::sleep_for(2s);  // the bridge fills what it may hold
    EXPECT_TRUE(grewLessThan(memory, STALL_BOUND_KIB, "resident_growth_kib"));
    EXPECT_TRUE(keepsItsPace(bridge, other, 10));

    // Once the client reads, every chat arrives whole and in order.
    const auto deadline = Clock::now() + 60s;
    std::size_t arrived = 0;
    for (; arrived < CHATS; ++arrived) {
        const RawWsRead r = slow.readMessage(until(deadline));
        ASSERT_EQ(r.kind, RawWsRead::Kind::Frame) << "chat " << arrived << ": " << r;
        ASSERT_TRUE(r.frame.opcode == wsop::BINARY &&
                    r.frame.payload == envelopeFor(largestChat(arrived)))
            << "chat " << arrived << " is not whole or not in its place: " << r;
    }
    EXPECT_EQ(arrived, CHATS);
}

TEST_P(Stall, AGameServerThatNeverReadsCostsTheBridgeAFewMiBEvenForTheLargestMessages) {
    Bridge bridge({.game = {.answerJoinGame = true, .readIncoming = false, .log = false},
                   .args = NO_PINGS,
                   .tls = tls()});
    ASSERT_TRUE(ok(bridge.start()));
    Session other;
    ASSERT_TRUE(ok(bridge.open(other)));
    ASSERT_TRUE(bridge.game().resumeReading(other.conn));
    ASSERT_TRUE(joinsAGame(bridge.game(), other, "other"));
    RawWs heavy;
    std::size_t conn = 0;
    ASSERT_TRUE(ok(bridge.open(heavy, conn)));

    // 256 messages of 1 MiB; each becomes a 43-byte packet, so nothing fills up toward the game
    // server: what the bridge holds is what it reads and translates.
    constexpr int MESSAGES = 256;
    const Bytes message = largestClientMessage();
    ASSERT_EQ(message.size(), MiB);
    const Bytes frame = testsupport::encodeFrame(WsFrame{.payload = message});
    MemoryWatch memory(bridge.process().pid());
    int whole = 0;
    while (whole < MESSAGES && heavy.writeFor(frame, 2s) == frame.size()) ++whole;
    RecordProperty("messages_taken", std::to_string(whole));
    std::this_thread::sleep_for(500ms);  // the bridge takes in what was written last
    EXPECT_TRUE(grewLessThan(memory, STALL_BOUND_KIB, "resident_growth_kib"));
    EXPECT_TRUE(keepsItsPace(bridge, other, 10));

    // Once the game server reads, every whole message has arrived as its packet.
    ASSERT_TRUE(bridge.game().resumeReading(conn));
    ASSERT_TRUE(bridge.game().waitForFrames(conn, static_cast<std::size_t>(whole), 30s));
    const auto frames = bridge.game().frames(conn);
    const Bytes expected = frameFor(message);
    for (int i = 0; i < whole; ++i) ASSERT_EQ(frames[i], expected) << "message " << i;
}

TEST_P(Stall, StalledSessionsOfEveryKindAtOnceLeaveAnotherAtItsPaceAndASignalEndsThemAll) {
    // The game server reads only the connections a stall below resumes.
    Bridge bridge({.game = {.answerJoinGame = true, .readIncoming = false, .log = false},
                   .args = NO_PINGS,
                   .tls = tls()});
    ASSERT_TRUE(ok(bridge.start()));
    Session other;
    ASSERT_TRUE(ok(bridge.open(other)));
    ASSERT_TRUE(bridge.game().resumeReading(other.conn));
    ASSERT_TRUE(joinsAGame(bridge.game(), other, "other"));

    struct StallCase {
        const char* name;
        std::function<::testing::AssertionResult(Bridge&, RawWs&, std::size_t conn)> begin;
    };
    const StallCase stalls[] = {
        {"a game server that reads nothing under a flood of join-game messages",
         [](Bridge&, RawWs& client, std::size_t) { return floodUntilHeldBack(client); }},
        {"a client that reads nothing under 64 MiB of short chats",
         [](Bridge& b, RawWs&, std::size_t conn) {
             b.game().resumeReading(conn);
             const std::string filler(190, 'z');
             for (int i = 0; i < 160000; i += 1000) {
                 Bytes bytes;
                 for (int j = i; j < i + 1000; ++j) {
                     const Bytes c = chat(std::to_string(j) + filler);
                     bytes.insert(bytes.end(), c.begin(), c.end());
                 }
                 b.game().send(conn, bytes);
             }
             return ::testing::AssertionSuccess();
         }},
        {"a client that reads nothing under 64 MiB of the largest chats",
         [](Bridge& b, RawWs&, std::size_t conn) {
             b.game().resumeReading(conn);
             sendLargestChats(b.game(), conn, 1000);
             return ::testing::AssertionSuccess();
         }},
        {"a game server that reads nothing under 64 messages of 1 MiB",
         [](Bridge&, RawWs& client, std::size_t) {
             const Bytes frame =
                 testsupport::encodeFrame(WsFrame{.payload = largestClientMessage()});
             for (int i = 0; i < 64; ++i) {
                 if (client.writeFor(frame, 2s) < frame.size()) break;  // held back: stalled too
             }
             return ::testing::AssertionSuccess();
         }},
    };
    MemoryWatch memory(bridge.process().pid());
    std::vector<std::unique_ptr<RawWs>> clients;
    std::vector<std::size_t> conns{other.conn};
    for (const StallCase& stall : stalls) {
        SCOPED_TRACE(stall.name);
        clients.push_back(std::make_unique<RawWs>());
        std::size_t conn = 0;
        ASSERT_TRUE(ok(bridge.open(*clients.back(), conn)));
        conns.push_back(conn);
        ASSERT_TRUE(stall.begin(bridge, *clients.back(), conn));
    }
    std::this_thread::sleep_for(1s);  // the bridge fills what it may hold for each
    EXPECT_TRUE(grewLessThan(memory, STALL_BOUND_KIB * static_cast<long>(std::size(stalls)),
                             "resident_growth_kib"));
    EXPECT_TRUE(keepsItsPace(bridge, other, 10));

    // A client that reads nothing cannot take a close frame: its connection is cut off after the
    // grace, within the two seconds the process has.
    const auto deadline = Clock::now() + 2s;
    ASSERT_TRUE(bridge.process().sendSignal(SIGINT));
    EXPECT_TRUE(closedWith(*other.ws, 1001, until(deadline)));
    for (std::size_t i = 0; i < conns.size(); ++i) {
        SCOPED_TRACE(i == 0 ? std::string("the other session") : stalls[i - 1].name);
        EXPECT_TRUE(bridge.game().waitForPeerClosed(conns[i], until(deadline)));
    }
    EXPECT_EQ(bridge.process().waitExit(until(deadline)), ExitStatus::exitCode(0));
}

INSTANTIATE_TEST_SUITE_P(, Stall, testsupport::bothTransports(), testsupport::transportName);

}  // namespace
}  // namespace integration
