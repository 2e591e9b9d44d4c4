// The bridge behind Debian's nginx, as operators run it: nginx terminating TLS in front of one
// bridge, keeping an idle session open, routing by path to several bridges and game servers,
// balancing two bridges of one game server while one of them drains, and forwarding the client's
// address. The configurations follow the samples under contrib/nginx/.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/nginx/sample_site.hpp"
#include "tests/support/nginx_process.hpp"

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ExitStatus;
using testsupport::freeLoopbackPort;
using testsupport::NginxProcess;

// What a location that proxies WebSockets to `upstream` needs, with the Host the client asked
// for, port included ($host would drop it, and the bridge's same-host check would then refuse
// the page's own origin).
std::string proxyTo(const std::string& upstream, const std::string& extra = "",
                    const std::string& host = "$http_host") {
    return "        proxy_pass http://" + upstream +
           ";\n"
           "        proxy_http_version 1.1;\n"
           "        proxy_set_header Upgrade $http_upgrade;\n"
           "        proxy_set_header Connection \"upgrade\";\n"
           "        proxy_set_header Host " + host + ";\n"
           "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n" +
           extra;
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Opens `s` through nginx on `port` and waits for the connection the bridge behind it dials to
// `game`; over TLS when `caFile` is given.
transform::Error openThrough(DevGameServer& game, Session& s, std::uint16_t port,
                             const std::string& path, const WsClient::Headers& headers = {},
                             const std::string& caFile = "") {
    const std::size_t before = game.connectionCount();
    if (!caFile.empty()) s.ws->useTls(caFile);
    if (auto err = s.ws->connect(port, path, headers, WAIT)) return err;
    if (!game.waitForConnections(before + 1, WAIT)) {
        return {"the bridge did not connect to the game server"};
    }
    s.conn = before;
    return {};
}

std::size_t countMessages(const Bridge& bridge, std::string_view needle) {
    std::size_t n = 0;
    for (const std::string& m : bridge.messages()) n += m.find(needle) != std::string::npos;
    return n;
}

TEST(Nginx, TerminatesTlsInFrontOfOneBridgeWithTheOriginCheckOnTheForwardedHost) {
    Bridge bridge({.args = {"--allowed-origin", "https://game.example"}});
    ASSERT_TRUE(ok(bridge.start()));
    Certificate cert;
    ASSERT_TRUE(makeCertificate(cert));
    const std::uint16_t front = freeLoopbackPort();
    NginxProcess nginx;
    const std::string upstream = loopback(bridge.port());
    ASSERT_TRUE(ok(nginx.start(
        "    server {\n"
        "        listen " + loopback(front) + " ssl;\n"
        "        ssl_certificate " + cert.files.certFile + ";\n"
        "        ssl_certificate_key " + cert.files.keyFile + ";\n"
        "        location / {\n" + proxyTo(upstream) + "        }\n"
        // What goes wrong with $host: the port is gone from the Host the bridge sees.
        "        location /with-host/ {\n" + proxyTo(upstream, "", "$host") + "        }\n"
        "    }\n",
        {front})))
        << nginx.errorLog();

    const std::string sameHost = "https://127.0.0.1:" + std::to_string(front);
    const struct {
        const char* what;
        std::string path;
        std::string origin;
        int refusal;  // 0: served
    } cases[] = {
        {"the page's own origin", "/", sameHost, 0},
        {"no origin (not a browser)", "/", "", 0},
        {"an allowed foreign origin", "/", "https://game.example", 0},
        {"a foreign origin", "/", "https://other.example", 403},
        {"the page's own origin, with the port dropped by $host", "/with-host/", sameHost, 403},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Session s;
        WsClient::Headers headers;
        if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
        if (c.refusal == 0) {
            ASSERT_TRUE(ok(openThrough(bridge.game(), s, front, c.path, headers,
                                       cert.files.certFile)));
            EXPECT_TRUE(joinsAGame(bridge.game(), s, "through the front"));
            // nginx closes its side as soon as the bridge has: the client's own TLS alert may
            // then find the connection gone, which ends it just as well.
            (void)s.ws->close();
        } else {
            s.ws->useTls(cert.files.certFile);
            EXPECT_FALSE(ok(s.ws->connect(front, c.path, headers, WAIT)));
            EXPECT_EQ(s.ws->handshakeResponse().status, c.refusal);
        }
    }
}

TEST(Nginx, PingsKeepAnIdleSessionOpenPastTheFrontsReadTimeoutWhichCutsOneWithout) {
    Bridge pinging({.args = {"--ping-interval", "500ms"}});
    Bridge silent({.args = NO_PINGS});
    ASSERT_TRUE(ok(pinging.start()));
    ASSERT_TRUE(ok(silent.start()));
    const std::uint16_t front = freeLoopbackPort();
    NginxProcess nginx;
    const std::string timeout = "        proxy_read_timeout 2s;\n";
    ASSERT_TRUE(ok(nginx.start("    server {\n"
                               "        listen " + loopback(front) + ";\n"
                               "        location /pinging/ {\n" +
                                   proxyTo(loopback(pinging.port()) + "/", timeout) +
                                   "        }\n"
                                   "        location /silent/ {\n" +
                                   proxyTo(loopback(silent.port()) + "/", timeout) +
                                   "        }\n"
                                   "    }\n",
                               {front})))
        << nginx.errorLog();

    Session kept, cut;
    ASSERT_TRUE(ok(openThrough(pinging.game(), kept, front, "/pinging/")));
    ASSERT_TRUE(ok(openThrough(silent.game(), cut, front, "/silent/")));
    // Idle for twice the front's timeout; a pending read answers the bridge's pings.
    const auto idleUntil = Clock::now() + 4s;
    EXPECT_EQ(kept.ws->read(until(idleUntil)).kind, WsRead::Kind::Timeout);
    // The front closed the other meanwhile: its end is there to read at once.
    const WsRead ended = cut.ws->read(PROMPT);
    EXPECT_NE(ended.kind, WsRead::Kind::Message) << ended;
    EXPECT_NE(ended.kind, WsRead::Kind::Timeout) << "the front did not cut the silent session";
    EXPECT_TRUE(joinsAGame(pinging.game(), kept, "after an idle while"));
}

TEST(Nginx, RoutesByPathToTheBridgeOfEachGameServer) {
    Bridge first, second;
    ASSERT_TRUE(ok(first.start()));
    ASSERT_TRUE(ok(second.start()));
    const std::uint16_t front = freeLoopbackPort();
    NginxProcess nginx;
    ASSERT_TRUE(ok(nginx.start(
        "    server {\n"
        "        listen " + loopback(front) + ";\n"
        "        location /s1/ {\n" + proxyTo(loopback(first.port()) + "/") + "        }\n"
        "        location /s2/ {\n" + proxyTo(loopback(second.port()) + "/") + "        }\n"
        "    }\n",
        {front})))
        << nginx.errorLog();

    for (int round = 0; round < 2; ++round) {
        Session one, two;
        ASSERT_TRUE(ok(openThrough(first.game(), one, front, "/s1/")));
        ASSERT_TRUE(ok(openThrough(second.game(), two, front, "/s2/")));
        EXPECT_TRUE(joinsAGame(first.game(), one, "player of the first"));
        EXPECT_TRUE(joinsAGame(second.game(), two, "player of the second"));
    }
    EXPECT_EQ(first.game().connectionCount(), 2u);
    EXPECT_EQ(second.game().connectionCount(), 2u);
}

TEST(Nginx, BalancesTwoBridgesAndSendsNewSessionsToTheOtherWhileOneDrains) {
    DevGameServer game({.answerJoinGame = true, .readIncoming = true, .log = false});
    const std::vector<std::string> flags{"--drain-timeout", "30s"};
    Bridge draining({.args = flags, .gameServer = &game});
    Bridge staying({.args = flags, .gameServer = &game});
    ASSERT_TRUE(ok(draining.start()));
    ASSERT_TRUE(ok(staying.start()));
    const std::uint16_t front = freeLoopbackPort();
    NginxProcess nginx;
    ASSERT_TRUE(ok(nginx.start(
        "    upstream bridges {\n"
        "        least_conn;\n"
        "        server " + loopback(draining.port()) + " max_fails=1 fail_timeout=30s;\n"
        "        server " + loopback(staying.port()) + " max_fails=1 fail_timeout=30s;\n"
        "    }\n"
        "    server {\n"
        "        listen " + loopback(front) + ";\n"
        "        location / {\n" + proxyTo("bridges") + "        }\n"
        "    }\n",
        {front})))
        << nginx.errorLog();

    const char* const served = "[websocket] succeeded!";
    std::vector<std::unique_ptr<Session>> before;
    for (int i = 0; i < 4; ++i) {
        before.push_back(std::make_unique<Session>());
        ASSERT_TRUE(ok(openThrough(game, *before.back(), front, "/")));
    }
    // least_conn spreads sessions that stay open.
    EXPECT_EQ(countMessages(draining, served), 2u);
    EXPECT_EQ(countMessages(staying, served), 2u);

    ASSERT_TRUE(draining.process().sendSignal(SIGTERM));
    ASSERT_TRUE(draining.waitForMessage("draining"));
    std::vector<std::unique_ptr<Session>> after;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("new session " + std::to_string(i));
        after.push_back(std::make_unique<Session>());
        ASSERT_TRUE(ok(openThrough(game, *after.back(), front, "/")));
        EXPECT_TRUE(joinsAGame(game, *after.back(), "new " + std::to_string(i)));
    }
    EXPECT_EQ(countMessages(draining, served), 2u) << "a new session reached the draining bridge";
    EXPECT_EQ(countMessages(staying, served), 8u);
    // The sessions of the draining bridge go on undisturbed, and it leaves once they end.
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_TRUE(joinsAGame(game, *before[i], "old " + std::to_string(i)));
    }
    for (auto& s : before) EXPECT_TRUE(ok(s->ws->close()));
    EXPECT_EQ(draining.process().waitExit(WAIT), ExitStatus::exitCode(0));
    EXPECT_EQ(countMessages(staying, "handshake refused"), 0u);
}

// A plain upgrade request for `path` from `source` (an address of the loopback network) to
// 127.0.0.1:port with `extraHeaders` (whole lines); the status of the answer, 0 when none came.
int upgradeFrom(const char* source, std::uint16_t port, const std::string& path,
                const std::string& extraHeaders) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int status = 0;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + loopback(port) +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n" +
                                extraHeaders + "\r\n";
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        std::string head;
        const auto deadline = Clock::now() + WAIT;
        while (head.find("\r\n") == std::string::npos && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(until(deadline).count())) <= 0) break;
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        if (head.size() > 12) status = std::atoi(head.c_str() + 9);
    }
    ::close(fd);
    return status;
}

TEST(Nginx, TheClientsAddressComesThroughXForwardedForFromATrustedFrontOnly) {
    Bridge trusting({.args = {"--trusted-proxy", "127.0.0.1/32"}});
    Bridge untrusting;
    ASSERT_TRUE(ok(trusting.start()));
    ASSERT_TRUE(ok(untrusting.start()));
    const std::uint16_t front = freeLoopbackPort();
    NginxProcess nginx;
    ASSERT_TRUE(ok(nginx.start(
        "    server {\n"
        "        listen " + loopback(front) + ";\n"
        "        location /trusting/ {\n" + proxyTo(loopback(trusting.port()) + "/") +
        "        }\n"
        "        location /untrusting/ {\n" + proxyTo(loopback(untrusting.port()) + "/") +
        "        }\n"
        "    }\n",
        {front})))
        << nginx.errorLog();

    // The client, at 127.0.0.2, forges a header of its own; nginx appends what it saw.
    const std::string forged = "X-Forwarded-For: 203.0.113.9\r\n";
    EXPECT_EQ(upgradeFrom("127.0.0.2", front, "/trusting/", forged), 101);
    EXPECT_TRUE(trusting.waitForMessage("client address 127.0.0.2"));
    EXPECT_EQ(countMessages(trusting, "203.0.113.9"), 0u);
    // A bridge that does not trust the front sees only the front.
    EXPECT_EQ(upgradeFrom("127.0.0.2", front, "/untrusting/", forged), 101);
    EXPECT_TRUE(untrusting.waitForMessage("client address 127.0.0.1"));
    EXPECT_EQ(countMessages(untrusting, "127.0.0.2"), 0u);
}

TEST(Nginx, TheSampleSitesAreConfigurationsNginxAccepts) {
    Certificate cert;
    ASSERT_TRUE(makeCertificate(cert));
    for (const char* site : {"halvane-bridge-tls.conf", "halvane-bridge-by-path.conf",
                             "halvane-bridge-balanced.conf", "halvane-bridge-resumable.conf"}) {
        SCOPED_TRACE(site);
        const std::string text = sampleSite(site, cert, freeLoopbackPort());
        ASSERT_FALSE(text.empty());
        NginxProcess nginx;
        EXPECT_TRUE(ok(nginx.check(text)));
    }
}

}  // namespace
}  // namespace integration
