// Faults the bridge must survive: its game server dying and coming back, a peer on either side
// that stops reading, a burst of connections that are refused or vanish, a client trickling its
// request. In each, nothing that could have been delivered is lost, the bridge's memory stays
// bounded, other sessions keep their pace, and the process serves on.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/raw_ws.hpp"

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::RawWs;
using testsupport::RawWsRead;
using testsupport::WsFrame;

// What the bridge may grow by while a peer stops reading: its queues are bounded and hold well
// under this; the kernel's socket buffers are not the process's memory.
constexpr long MEMORY_BOUND_KIB = 32 * 1024;

std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

TEST(Faults, TheGameServerDyingEndsItsSessionsAndARestartedOneServesNewOnes) {
    Bridge bridge;
    ASSERT_TRUE(ok(bridge.start()));
    constexpr int SESSIONS = 20;
    std::vector<Session> sessions(SESSIONS);
    for (int i = 0; i < SESSIONS; ++i) {
        ASSERT_TRUE(ok(bridge.open(sessions[i])));
        ASSERT_TRUE(joinsAGame(bridge.game(), sessions[i], "player " + std::to_string(i)));
    }
    // What the game server sent just before it died still reaches every client.
    for (int i = 0; i < SESSIONS; ++i) {
        bridge.game().send(sessions[i].conn, chat("last words " + std::to_string(i)));
    }
    for (int i = 0; i < SESSIONS; ++i) {
        ASSERT_TRUE(receives(*sessions[i].ws, envelopeFor(chat("last words " + std::to_string(i)))));
    }
    ASSERT_TRUE(ok(bridge.restartGameServer()));
    for (int i = 0; i < SESSIONS; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        const WsRead r = sessions[i].ws->read(WAIT);
        ASSERT_EQ(r.kind, WsRead::Kind::Closed) << r;
        EXPECT_TRUE(r.closeCode == 1000 || r.closeCode == 1011) << r;
    }
    ASSERT_TRUE(bridge.process().isRunning());
    for (int i = 0; i < 5; ++i) {
        Session fresh;
        ASSERT_TRUE(ok(bridge.open(fresh)));
        EXPECT_TRUE(joinsAGame(bridge.game(), fresh, "back " + std::to_string(i)));
    }
}

TEST(Faults, AGameServerThatNeverReadsHoldsBackOnlyItsOwnClient) {
    BridgeOptions options;
    options.game.readIncoming = false;
    options.args = NO_PINGS;
    Bridge bridge(options);
    ASSERT_TRUE(ok(bridge.start()));
    Session other;
    ASSERT_TRUE(ok(bridge.open(other)));
    ASSERT_TRUE(bridge.game().resumeReading(other.conn));
    ASSERT_TRUE(joinsAGame(bridge.game(), other, "other"));

    RawWs flood;
    ASSERT_TRUE(ok(flood.open(bridge.port(), WAIT)));
    ASSERT_TRUE(bridge.game().waitForConnections(2, WAIT));
    const std::size_t floodConn = 1;
    const Bytes message = joinGame(4930, 7, "flood");
    const Bytes oneFrame = testsupport::encodeFrame(WsFrame{.payload = message});
    Bytes batch;
    for (int i = 0; i < 4096; ++i) batch.insert(batch.end(), oneFrame.begin(), oneFrame.end());

    const long before = residentKib(bridge.process().pid());
    std::size_t written = 0;
    bool heldBack = false;
    for (int i = 0; i < 1024 && !heldBack; ++i) {  // at most 1024 batches: ~80 MiB
        const std::size_t n = flood.writeFor(batch, 1s);
        written += n;
        heldBack = n < batch.size();
    }
    ASSERT_TRUE(heldBack) << "the bridge took " << written << " bytes without pushing back";
    const long after = residentKib(bridge.process().pid());
    RecordProperty("bytes_until_held_back", std::to_string(written));
    RecordProperty("resident_growth_kib", std::to_string(after - before));
    EXPECT_LT(after - before, MEMORY_BOUND_KIB) << before << " KiB before, " << after << " after";
    EXPECT_TRUE(keepsItsPace(bridge, other, 10));

    // Once the server reads again, every whole message written arrives.
    ASSERT_TRUE(bridge.game().resumeReading(floodConn));
    const std::size_t whole = written / oneFrame.size();
    ASSERT_TRUE(bridge.game().waitForFrames(floodConn, whole, 30s));
    const auto frames = bridge.game().frames(floodConn);
    const Bytes expected = frameFor(message);
    for (std::size_t i = 0; i < whole; ++i) ASSERT_EQ(frames[i], expected) << "message " << i;
}

TEST(Faults, AClientThatNeverReadsHoldsBackOnlyItsOwnGameConnection) {
    Bridge bridge({.args = NO_PINGS});
    ASSERT_TRUE(ok(bridge.start()));
    Session other;
    ASSERT_TRUE(ok(bridge.open(other)));
    ASSERT_TRUE(joinsAGame(bridge.game(), other, "other"));

    RawWs slow;
    ASSERT_TRUE(ok(slow.open(bridge.port(), WAIT)));
    ASSERT_TRUE(bridge.game().waitForConnections(2, WAIT));
    const std::size_t slowConn = 1;
    // 64 MiB of chat lines queued at the game server, far beyond every buffer between.
    constexpr int CHATS = 160000;
    const std::string filler(190, 'z');
    const auto chatText = [&](int i) { return std::to_string(i) + filler; };
    const long before = residentKib(bridge.process().pid());
    for (int i = 0; i < CHATS; i += 1000) {
        Bytes bytes;
        for (int j = i; j < i + 1000; ++j) {
            const Bytes c = chat(chatText(j));
            bytes.insert(bytes.end(), c.begin(), c.end());
        }
        bridge.game().send(slowConn, bytes);
    }
    std::this_thread::sleep_for(2s);  // the bridge fills what it may hold
    const long after = residentKib(bridge.process().pid());
    RecordProperty("resident_growth_kib", std::to_string(after - before));
    EXPECT_LT(after - before, MEMORY_BOUND_KIB) << before << " KiB before, " << after << " after";
    EXPECT_TRUE(keepsItsPace(bridge, other, 10));

    // Once the client reads, every chat arrives, in order.
    for (int i = 0; i < CHATS; ++i) {
        const RawWsRead r = slow.read(WAIT);
        ASSERT_EQ(r.kind, RawWsRead::Kind::Frame) << "chat " << i << ": " << r.error;
        ASSERT_EQ(r.frame.payload, envelopeFor(chat(chatText(i)))) << "chat " << i;
    }
}

// Connects and then vanishes: with a reset when `reset`, else with a plain close.
void vanish(std::uint16_t port, bool reset, std::string_view partial) {
    const int fd = testsupport::connectLoopback(port);
    if (fd < 0) return;
    if (!partial.empty()) ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    if (reset) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    ::close(fd);
}

TEST(Faults, ABurstOfRefusedHandshakesAndVanishingClientsLeavesNothingBehind) {
    Bridge bridge;
    ASSERT_TRUE(ok(bridge.start()));
    const pid_t pid = bridge.process().pid();
    std::this_thread::sleep_for(200ms);
    const std::size_t descriptors = openDescriptors(pid);

    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::vector<std::string> refused = {
        "garbage\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\n" + key + "\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 12\r\n" + key + "\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nOrigin: http://elsewhere.example\r\n" + key + "\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
    };
    for (int i = 0; i < 500; ++i) {
        const std::string& request = refused[static_cast<std::size_t>(i) % refused.size()];
        const testsupport::RawHttpResult r = testsupport::rawHttp(bridge.port(), request, WAIT);
        ASSERT_NE(r.end, testsupport::RawHttpResult::End::Timeout) << "request " << i;
        if (r.received.empty()) continue;  // closed without an answer: no head was ever complete
        auto [response, err] = testsupport::parseHttpResponse(r.received);
        ASSERT_FALSE(err) << err.text << " for request " << i;
        EXPECT_TRUE(response.status == 400 || response.status == 403 || response.status == 405 ||
                    response.status == 431)
            << response.status << " for request " << i;
    }
    for (int i = 0; i < 500; ++i) {
        vanish(bridge.port(), i % 2 == 0, i % 4 < 2 ? "GET / HTTP/1.1\r\nHo" : "");
    }

    ASSERT_TRUE(bridge.process().isRunning());
    // A refused connection may be held for its 5 s of answer and drain, after the bridge has got
    // to it, which on a busy machine is not at once; and connections past the limit of those in
    // their handshake wait in the listen queue until it takes them, so the count may touch the
    // mark between two of them. It must stay there for half a second.
    const auto deadline = Clock::now() + 2 * WAIT;
    for (int steady = 0; steady < 10 && Clock::now() < deadline;) {
        steady = openDescriptors(pid) <= descriptors ? steady + 1 : 0;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(openDescriptors(pid), descriptors) << "descriptors return to where they were";
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "after the burst"));
}

TEST(Faults, ARequestTrickledOneByteASecondIsCutOffAtTheUpgradeLimit) {
    Bridge bridge;
    ASSERT_TRUE(ok(bridge.start()));
    const int fd = testsupport::connectLoopback(bridge.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: upgrade\r\nSec-WebSocket-Version: 13\r\n";
    const auto started = Clock::now();
    bool cutOff = false;
    for (std::size_t i = 0; i < request.size() && Clock::now() - started < 45s; ++i) {
        if (::send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) {
            cutOff = true;
            break;
        }
        char byte = 0;
        // A second between bytes, watching for the bridge's close meanwhile.
        timeval wait{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        if (::recv(fd, &byte, 1, 0) == 0) {
            cutOff = true;
            break;
        }
    }
    const auto elapsed = Clock::now() - started;
    ::close(fd);
    EXPECT_TRUE(cutOff) << "the trickle was never cut off";
    EXPECT_GE(elapsed, 25s);
    EXPECT_LE(elapsed, 40s);
    ASSERT_TRUE(bridge.process().isRunning());
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "after the trickle"));
}

}  // namespace
}  // namespace integration
