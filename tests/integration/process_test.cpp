// The bridge as a process: how it stops on a signal, the limits it sets on its clients and
// itself, and a short load.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstring>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_http.hpp"

namespace integration {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using testsupport::ExitStatus;

// Plain TCP connections to the bridge that send nothing.
class IdleConnections {
public:
    transform::Error open(std::uint16_t port, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            boost::system::error_code ec;
            sockets_.emplace_back(ioc_);
            // A loopback connect completes in the listen backlog, accepted or not.
            sockets_.back().connect({asio::ip::address_v4::loopback(), port}, ec);
            if (ec) return {"connection " + std::to_string(i) + ": " + ec.message()};
        }
        return {};
    }
    void close() { sockets_.clear(); }

private:
    asio::io_context ioc_;
    std::vector<tcp::socket> sockets_;
};

TEST(Signals, EndEverySessionAndTheProcessWithStatus0) {
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge;
        ASSERT_TRUE(ok(bridge.start()));
        std::vector<Session> sessions(3);
        for (Session& s : sessions) {
            ASSERT_TRUE(ok(bridge.open(s)));
            ASSERT_TRUE(joinsAGame(bridge.game(), s, c.name));
        }
        // A connection still in its handshake must not hold the process up either.
        IdleConnections idle;
        ASSERT_TRUE(ok(idle.open(bridge.port(), 1)));

        const auto deadline = Clock::now() + 2s;
        ASSERT_TRUE(bridge.process().sendSignal(c.signal));
        for (Session& s : sessions) EXPECT_TRUE(closedWith(*s.ws, 1001, until(deadline)));
        for (Session& s : sessions) {
            EXPECT_TRUE(bridge.game().waitForPeerClosed(s.conn, until(deadline)));
        }
        EXPECT_EQ(bridge.process().waitExit(until(deadline)), ExitStatus::exitCode(0));
    }
}

TEST(UpgradeTimeLimit, APartialRequestIsClosedAfterAbout30Seconds) {
    Bridge bridge;
    ASSERT_TRUE(ok(bridge.start()));
    const auto started = Clock::now();
    const testsupport::RawHttpResult r =
        testsupport::rawHttp(bridge.port(), "GET / HTTP/1.1\r\nHost: x\r\n", 45s);
    const auto elapsed = Clock::now() - started;
    EXPECT_NE(r.end, testsupport::RawHttpResult::End::Timeout);
    EXPECT_EQ(r.received, "");
    EXPECT_GE(elapsed, 25s);
    EXPECT_LE(elapsed, 40s);
    ASSERT_TRUE(bridge.process().isRunning());
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "patient"));
}

// The descriptors process `pid` holds open.
rlim_t openDescriptors(pid_t pid) {
    std::error_code ec;
    rlim_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return n;
}

TEST(DescriptorExhaustion, TheAcceptLoopClosesWhatWaitsLogsOnceInAWhileAndResumes) {
    // The bridge keeps its connections within what its descriptors hold; a limit lowered under
    // it (the hard limit too, so that it cannot raise it again) runs it out of them all the same.
    Bridge bridge({.args = {"--loops", "1"}});
    ASSERT_TRUE(ok(bridge.start()));
    std::this_thread::sleep_for(QUIET);  // start()'s probe of the port has ended
    const rlim_t open = openDescriptors(bridge.process().pid());
    ASSERT_GT(open, 0u);
    const rlimit low{open + 8, open + 8};
    ASSERT_EQ(::prlimit(bridge.process().pid(), RLIMIT_NOFILE, &low, nullptr), 0)
        << std::strerror(errno);
    IdleConnections idle;
    ASSERT_TRUE(ok(idle.open(bridge.port(), 40)));

    const auto first = bridge.waitForMessage("accept:", 0, WAIT);
    ASSERT_TRUE(first) << "the bridge never ran out of descriptors";
    EXPECT_NE(bridge.messages()[*first].find("Too many open files"), std::string::npos)
        << bridge.messages()[*first];
    const auto acceptErrors = [&] {
        const auto messages = bridge.messages();
        return std::count_if(messages.begin(), messages.end(),
                             [](const std::string& m) { return m.starts_with("accept:"); });
    };
    const auto before = acceptErrors();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(acceptErrors() - before, 30) << "the accept loop spins on a failing accept";
    ASSERT_TRUE(bridge.process().isRunning());
    // Out of descriptors, the bridge takes a waiting connection with the one it keeps back and
    // closes it at once, rather than leave its peer in the listen queue; and says so in one line
    // a while, not one per connection.
    const auto linesBefore = acceptErrors();
    for (int i = 0; i < 5; ++i) {
        const testsupport::RawHttpResult r = testsupport::rawHttp(bridge.port(), "", 2s);
        EXPECT_NE(r.end, testsupport::RawHttpResult::End::Timeout) << i;
    }
    EXPECT_LE(acceptErrors() - linesBefore, 1);

    // The bridge frees the descriptors as it sees the idle connections go; until then a player
    // who connects is closed at once, and tries again, as browsers' clients do.
    idle.close();
    const auto deadline = Clock::now() + WAIT;
    std::optional<Session> s;
    while (!s && Clock::now() < deadline) {
        s.emplace();
        if (!bridge.open(*s)) break;
        s.reset();
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(s) << "no session within " << WAIT.count() << " ms of the shortage's end";
    EXPECT_TRUE(joinsAGame(bridge.game(), *s, "after the shortage"));
}

// The index of the first difference of two sequences of messages, or of the shorter one's end;
// nullopt when they are equal.
std::optional<std::size_t> firstDifference(const std::vector<Bytes>& a,
                                           const std::vector<Bytes>& b) {
    const auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (ia == a.end() && ib == b.end()) return std::nullopt;
    return static_cast<std::size_t>(ia - a.begin());
}

TEST(Load, AHundredSessionsCarryAThousandMessagesEachWayInOrder) {
    constexpr int SESSIONS = 100;
    constexpr int MESSAGES = 1000;
    constexpr int THREADS = 4;
    const auto started = Clock::now();
    const auto deadline = started + 60s;

    Bridge bridge({.game = {.answerJoinGame = false, .readIncoming = true, .log = false}});
    ASSERT_TRUE(ok(bridge.start()));
    std::vector<Session> sessions(SESSIONS);
    for (Session& s : sessions) ASSERT_TRUE(ok(bridge.open(s)));

    std::vector<Bytes> envelopes;  // client to server: join game with gameid = sequence number
    std::vector<Bytes> frames;     // what the game server must receive for them
    Bytes chats;                   // server to client: "m<seq>", all in one stream
    std::vector<Bytes> delivered;  // what each client must receive for them
    for (int i = 0; i < MESSAGES; ++i) {
        envelopes.push_back(joinGame(0x1361, i, "load"));
        frames.push_back(frameFor(envelopes.back()));
        const Bytes line = chat("m" + std::to_string(i));
        chats.insert(chats.end(), line.begin(), line.end());
        delivered.push_back(envelopeFor(line));
    }
    for (const Session& s : sessions) ASSERT_TRUE(bridge.game().send(s.conn, chats));

    // Each client sends all of its messages without waiting for an answer, then reads its own.
    std::vector<std::string> failures(SESSIONS);
    const auto runClient = [&](int index) {
        WsClient& ws = *sessions[index].ws;
        for (int i = 0; i < MESSAGES; ++i) {
            if (auto err = ws.send(envelopes[i], true, until(deadline))) {
                failures[index] = "send " + std::to_string(i) + ": " + err.text;
                return;
            }
        }
        for (int i = 0; i < MESSAGES; ++i) {
            const WsRead r = ws.read(until(deadline));
            if (r.kind != WsRead::Kind::Message || r.data != delivered[i]) {
                failures[index] = "message " + std::to_string(i) + " is not m" + std::to_string(i) +
                                  ": " + testsupport::kindName(r.kind);
                return;
            }
        }
        if (const WsRead r = ws.read(50ms); r.kind != WsRead::Kind::Timeout) {
            failures[index] = "more than was sent";
        }
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            for (int i = t; i < SESSIONS; i += THREADS) runClient(i);
        });
    }
    for (std::thread& w : workers) w.join();

    for (int i = 0; i < SESSIONS; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        EXPECT_EQ(failures[i], "");
        const Session& s = sessions[i];
        EXPECT_TRUE(bridge.game().waitForFrames(s.conn, MESSAGES, until(deadline)));
        EXPECT_EQ(firstDifference(bridge.game().frames(s.conn), frames), std::nullopt);
    }
    EXPECT_LT(Clock::now() - started, 60s);
    std::cout
        << "load: " << SESSIONS << " sessions x " << MESSAGES << " messages each way in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
        << " ms\n";
}

}  // namespace
}  // namespace integration
