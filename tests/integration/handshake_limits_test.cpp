// Connections in their handshake, as strangers open them: half-sent upgrade requests held open
// from one address or from many. Each row is an attack with its bound: what the bridge closes at
// once, what it keeps, and that a player who comes after is still served. The strangers connect
// from other loopback addresses (127.0.0.2 and up) than the players (127.0.0.1), so that the
// per-address bounds tell them apart.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_http.hpp"

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;

// Connections from one loopback source address, each of which has sent the first lines of an
// upgrade request and no more.
class HalfRequests {
public:
    ~HalfRequests() {
        for (int fd : fds_) ::close(fd);
    }

    transform::Error open(const std::string& source, std::uint16_t port, int n) {
        for (int i = 0; i < n; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return {"socket: " + std::string(std::strerror(errno))};
            fds_.push_back(fd);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                return {"connect from " + source + ": " + std::strerror(errno)};
            }
            const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(head.size())) {
                return {"send: " + std::string(std::strerror(errno))};
            }
        }
        return {};
    }

    // How many the bridge has closed: an end of stream or a reset, with nothing sent before it.
    int closed() const {
        int closed = 0;
        for (int fd : fds_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1) continue;
            char byte;
            if (::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
        }
        return closed;
    }

private:
    std::vector<int> fds_;
};

std::string refused(const char* reason) {
    return "bridge_connections_refused_total{reason=\"" + std::string(reason) + "\"}";
}

double delta(const Metrics& before, const Metrics& after, const std::string& series) {
    return after.value(series).value_or(-1) - before.value(series).value_or(0);
}

struct Strangers {
    std::string source;
    int connections;
};

// Half of the 1024 handshakes the bridge takes in all, under way from addresses of 31 each
// (127.0.0.10 and up), and then `last`.
std::vector<Strangers> withPressure(Strangers last) {
    std::vector<Strangers> all;
    for (int i = 0; i < 17; ++i) all.push_back({"127.0.0." + std::to_string(10 + i), 31});
    all.push_back(std::move(last));
    return all;
}

// Waits until every one of `total` connections is either in its handshake at the bridge or closed
// by it, and then a moment more for any close still on its way.
::testing::AssertionResult takenUp(Bridge& bridge, const std::vector<HalfRequests>& strangers,
                                   int total) {
    const auto deadline = Clock::now() + WAIT;
    double held = 0;
    int closed = 0;
    while (Clock::now() < deadline) {
        Metrics m;
        if (!scrape(bridge.adminPort(), m)) return ::testing::AssertionFailure() << "no scrape";
        held = m.value("bridge_handshakes_in_progress").value_or(0);
        closed = 0;
        for (const HalfRequests& h : strangers) closed += h.closed();
        if (held + closed >= total) {
            std::this_thread::sleep_for(QUIET);
            return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionFailure() << held << " in their handshake and " << closed
                                         << " closed of " << total;
}

TEST(HandshakeLimits, HalfSentRequestsTakeNoMoreThanTheirShare) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string shellScript;
        std::vector<Strangers> strangers;
        int closedAtOnce;          // of the strangers' connections; -1: some, not all
        std::chrono::milliseconds before;  // between the strangers and the players
        std::vector<int> players;  // the handshake status each player gets, in order
        std::map<std::string, int> counted;  // metrics that grow by this much; -1: some
    };
    const std::vector<std::string> fewSessions{"--max-sessions", "20", "--max-sessions-per-ip",
                                               "2"};
    const Case cases[] = {
        {"25 half-sent requests from one address hold no session of the players'",
         fewSessions,
         "",
         {{"127.0.0.2", 25}},
         0,
         QUIET,
         {101, 101, 429},
         {{"bridge_handshakes_refused_total{status=\"503\"}", 0}, {refused("no_room"), 0}}},
        {"a half-sent request holds its address's count as a session would",
         fewSessions,
         "",
         {{"127.0.0.1", 2}},
         0,
         QUIET,
         {429},
         {}},
        {"without pressure, one address may hold more than 32 handshakes",
         {},
         "",
         {{"127.0.0.2", 60}},
         0,
         QUIET,
         {101},
         {{refused("handshakes_per_address"), 0}}},
        {"under pressure, beyond 32 handshakes from one address more are closed at once",
         {},
         "",
         withPressure({"127.0.0.2", 40}),
         8,
         QUIET,
         {101},
         {{refused("handshakes_per_address"), 8}}},
        {"handshakes from many addresses that fill the descriptors make room after a second",
         {"--loops", "1"},
         "ulimit -n 256; exec \"$0\" \"$@\"",
         {{"127.0.0.2", 30}, {"127.0.0.3", 30}, {"127.0.0.4", 30}, {"127.0.0.5", 30}},
         -1,
         1500ms,
         {101, 101},
         {{refused("no_room"), -1}, {"bridge_handshakes_evicted_total", 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge({.args = c.args, .shellScript = c.shellScript, .admin = true});
        ASSERT_TRUE(ok(bridge.start()));
        std::this_thread::sleep_for(QUIET);  // start()'s probe of the port has ended
        Metrics before, after;
        ASSERT_TRUE(scrape(bridge.adminPort(), before));

        // Each group once the bridge has taken up the ones before it: the order of the accepts is
        // the order of the bounds.
        std::vector<HalfRequests> strangers(c.strangers.size());
        int total = 0;
        for (std::size_t i = 0; i < c.strangers.size(); ++i) {
            ASSERT_TRUE(ok(strangers[i].open(c.strangers[i].source, bridge.port(),
                                             c.strangers[i].connections)));
            total += c.strangers[i].connections;
            ASSERT_TRUE(takenUp(bridge, strangers, total)) << "group " << i;
        }
        int closed = 0;
        for (const HalfRequests& h : strangers) closed += h.closed();
        if (c.closedAtOnce >= 0) {
            EXPECT_EQ(closed, c.closedAtOnce);
        } else {
            EXPECT_GT(closed, 0);
            EXPECT_LT(closed, total);
        }
        std::this_thread::sleep_for(c.before);

        std::vector<Session> players(c.players.size());
        for (std::size_t i = 0; i < c.players.size(); ++i) {
            SCOPED_TRACE("player " + std::to_string(i));
            const transform::Error err = bridge.open(players[i]);
            EXPECT_EQ(players[i].ws->handshakeResponse().status, c.players[i]) << err.text;
            if (c.players[i] == 101) {
                EXPECT_TRUE(joinsAGame(bridge.game(), players[i], "player"));
            }
        }
        const auto [health, healthErr] = testsupport::httpGet(bridge.adminPort(), "/healthz", 2s);
        EXPECT_TRUE(ok(healthErr));
        EXPECT_EQ(health.status, 200);
        ASSERT_TRUE(scrape(bridge.adminPort(), after));
        for (const auto& [series, growth] : c.counted) {
            if (growth >= 0) {
                EXPECT_EQ(delta(before, after, series), growth) << series;
            } else {
                EXPECT_GT(delta(before, after, series), 0) << series;
            }
        }
        ASSERT_TRUE(bridge.process().isRunning());
    }
}

}  // namespace
}  // namespace integration
