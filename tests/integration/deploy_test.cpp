// The bridge as a deploy meets it: the hand-over to a new process on SIGUSR2 (the listening
// sockets passed, not closed), a hand-over that cannot start, --check, a listen name with several
// addresses, and a session limit that the descriptors cannot hold.
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_http.hpp"

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ExitStatus;
using testsupport::httpGet;

// The process that took over, from its predecessor's line; ended (SIGTERM, then SIGKILL) when
// the test is done, since the test's process harness knows only the one it started.
class Successor {
public:
    ~Successor() { end(); }

    ::testing::AssertionResult find(Bridge& bridge, std::size_t from) {
        const auto at = bridge.waitForMessage("serves from now on", from, WAIT);
        if (!at) return ::testing::AssertionFailure() << "no hand-over line";
        static const std::regex PID(R"(hand-over: process (\d+) serves from now on)");
        std::smatch m;
        const std::string line = bridge.messages()[*at];
        if (!std::regex_search(line, m, PID)) return ::testing::AssertionFailure() << line;
        pid_ = std::stoi(m[1]);
        return ::testing::AssertionSuccess();
    }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

    // SIGTERM, and true once it has gone within `timeout`.
    bool stop(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) return true;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + timeout;
        while (running() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return !running();
    }

private:
    void end() {
        if (pid_ <= 0) return;
        if (!stop(2s)) ::kill(pid_, SIGKILL);
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

TEST(HandOver, ANewProcessTakesTheSocketsAndThePlayersOnPlayOnWhileTheOldOneDrains) {
    Bridge bridge({.args = {"--drain-timeout", "30s"}, .admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    Session before;
    ASSERT_TRUE(ok(bridge.open(before)));
    ASSERT_TRUE(joinsAGame(bridge.game(), before, "before"));

    const std::size_t logged = bridge.messages().size();
    ASSERT_TRUE(bridge.process().sendSignal(SIGUSR2));
    Successor successor;
    ASSERT_TRUE(successor.find(bridge, logged));
    EXPECT_NE(successor.pid(), bridge.process().pid());
    // The new process says it took the sockets over rather than binding them.
    EXPECT_TRUE(bridge.waitForMessage("2 listening sockets taken over", logged, WAIT));
    EXPECT_TRUE(bridge.waitForMessage("handed over: draining", logged, WAIT));

    // Connections from now on reach the new process, the only one that still accepts; its
    // admin listener answers too, ready, while the old one has closed its own.
    Session after;
    ASSERT_TRUE(ok(bridge.open(after)));
    ASSERT_TRUE(joinsAGame(bridge.game(), after, "after"));
    const auto [health, healthErr] = httpGet(bridge.adminPort(), "/healthz");
    ASSERT_FALSE(healthErr) << healthErr.text;
    EXPECT_EQ(health.status, 200);

    // The player on the old process plays on through the drain.
    EXPECT_TRUE(joinsAGame(bridge.game(), before, "before, again"));
    EXPECT_TRUE(bridge.process().isRunning());

    // The old process goes; the new one goes on serving the session it has.
    ASSERT_TRUE(bridge.process().sendSignal(SIGKILL));
    bridge.process().waitExit(WAIT);
    EXPECT_TRUE(joinsAGame(bridge.game(), after, "after, again"));
    Session later;
    ASSERT_TRUE(ok(bridge.open(later)));
    EXPECT_TRUE(joinsAGame(bridge.game(), later, "later"));

    // And it stops as any bridge does: a drain, which a second signal ends with 1001.
    const std::size_t beforeStop = bridge.messages().size();
    ASSERT_EQ(::kill(successor.pid(), SIGTERM), 0);
    ASSERT_TRUE(bridge.waitForMessage("received: draining", beforeStop, WAIT));
    EXPECT_TRUE(joinsAGame(bridge.game(), after, "after, draining"));
    ASSERT_EQ(::kill(successor.pid(), SIGTERM), 0);
    EXPECT_TRUE(closedWith(*after.ws, 1001));
    EXPECT_TRUE(successor.stop(WAIT));
}

TEST(HandOver, ThatCannotStartLeavesTheBridgeServing) {
    // The bridge runs from a copy that is gone by the time of the signal: the new process cannot
    // be started, as when the installed binary is missing.
    auto [dir, dirErr] = devserver::TempDir::make("hand-over-");
    ASSERT_FALSE(dirErr) << dirErr.text;
    const std::filesystem::path copy = std::filesystem::path(dir.path()) / "bridge";
    std::filesystem::copy_file(testsupport::besideThisExecutable("proxy"), copy);
    Bridge bridge({.args = {"--drain-timeout", "30s"},
                   .shellScript = "exec \"" + copy.string() + "\" \"$@\""});
    ASSERT_TRUE(ok(bridge.start()));
    std::filesystem::remove(copy);

    const std::size_t logged = bridge.messages().size();
    ASSERT_TRUE(bridge.process().sendSignal(SIGUSR2));
    const auto failed = bridge.waitForMessage("hand-over failed", logged, WAIT);
    ASSERT_TRUE(failed);
    EXPECT_NE(bridge.messages()[*failed].find("goes on serving"), std::string::npos);
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "still served"));
    EXPECT_FALSE(bridge.waitForMessage("draining", logged, QUIET));
}

// What `systemctl reload` does: a check of the settings as they are now, which saves them, then
// the hand-over, which starts the new bridge with them.
TEST(HandOver, StartsTheNewBridgeWithTheSettingsACheckSaved) {
    auto [dir, dirErr] = devserver::TempDir::make("hand-over-");
    ASSERT_FALSE(dirErr) << dirErr.text;
    const std::string saved = dir.file("hand-over");
    Bridge bridge({.args = {"--drain-timeout", "30s", "--hand-over-command", saved}});
    ASSERT_TRUE(ok(bridge.start()));
    const std::vector<std::string> flags{
        "--hand-over-command", saved, "--listen", "127.0.0.1:" + std::to_string(bridge.port()),
        "--game-server", "127.0.0.1:" + std::to_string(bridge.gamePort()), "--drain-timeout", "30s",
        "--allowed-origin", "https://new.example"};

    // A check that fails saves nothing.
    testsupport::ProxyProcess refused;
    std::vector<std::string> bad{"--check", "--max-sessions", "-1"};
    bad.insert(bad.end(), flags.begin(), flags.end());
    ASSERT_FALSE(refused.start("proxy", bad));
    EXPECT_EQ(refused.waitExit(WAIT), ExitStatus::exitCode(2));
    EXPECT_FALSE(std::filesystem::exists(saved));

    testsupport::ProxyProcess check;
    std::vector<std::string> good{"--check"};
    good.insert(good.end(), flags.begin(), flags.end());
    ASSERT_FALSE(check.start("proxy", good, {{"ALLOWED_ORIGINS", "https://env.example"}}));
    EXPECT_EQ(check.waitExit(WAIT), ExitStatus::exitCode(0));
    EXPECT_NE(check.stdoutText().find("saved for the next hand-over"), std::string::npos)
        << check.stdoutText();

    const std::size_t logged = bridge.messages().size();
    ASSERT_TRUE(bridge.process().sendSignal(SIGUSR2));
    Successor successor;
    ASSERT_TRUE(successor.find(bridge, logged));
    const auto start = bridge.waitForMessage("listening sockets taken over", logged, WAIT);
    ASSERT_TRUE(start);
    EXPECT_NE(bridge.messages()[*start].find(
                  "allowed origins https://new.example https://env.example"),
              std::string::npos)
        << bridge.messages()[*start];
    EXPECT_FALSE(std::filesystem::exists(saved));
    Session s;
    ASSERT_TRUE(ok(bridge.open(s, {{"Origin", "https://new.example"}})));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "new settings"));
}

TEST(HandOver, RefusesSavedSettingsThatDoNotRead) {
    auto [dir, dirErr] = devserver::TempDir::make("hand-over-");
    ASSERT_FALSE(dirErr) << dirErr.text;
    const std::string saved = dir.file("hand-over");
    Bridge bridge({.args = {"--drain-timeout", "30s", "--hand-over-command", saved}});
    ASSERT_TRUE(ok(bridge.start()));
    std::ofstream(saved) << "--listen\n:1\n";
    const std::size_t logged = bridge.messages().size();
    ASSERT_TRUE(bridge.process().sendSignal(SIGUSR2));
    EXPECT_TRUE(bridge.waitForMessage("hand-over refused", logged, WAIT));
    Session s;
    ASSERT_TRUE(ok(bridge.open(s)));
    EXPECT_TRUE(joinsAGame(bridge.game(), s, "still served"));
    EXPECT_FALSE(bridge.waitForMessage("draining", logged, QUIET));
}

TEST(Check, SaysInOneLineWhetherTheBridgeWouldStartAndBindsNothing) {
    // A port in use: --check does not bind, so it is no mistake for it.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::address_v4::loopback(), 0});
    const std::string takenListen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"good settings", {"--listen", takenListen, "--admin-listen", "127.0.0.1:9"}, 0,
         "settings ok: listen " },
        {"a game server name that does not resolve",
         {"--game-server", "no-such-host.invalid:3344"}, 2, "--game-server no-such-host.invalid"},
        {"a listen name that does not resolve", {"--listen", "no-such-host.invalid:8000"}, 2,
         "no-such-host.invalid:8000"},
        {"TLS files that are not there", {"--tls-cert", "/nonexistent.pem", "--tls-key",
                                          "/nonexistent.key"}, 2, "nonexistent"},
        {"a malformed flag", {"--max-sessions-per-ip", "-1"}, 2, "--max-sessions-per-ip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        testsupport::ProxyProcess p;
        ASSERT_FALSE(p.start("proxy", args));
        EXPECT_EQ(p.waitExit(WAIT), ExitStatus::exitCode(c.status));
        const std::string out = c.status == 0 ? p.stdoutText() : p.stderrText();
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ((c.status == 0 ? p.stderrText() : p.stdoutText()), "");
    }
}

bool accepts(const boost::asio::ip::address& address, std::uint16_t port) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({address, port}, ec);
    return !ec;
}

// Where the machine's resolver puts localhost: 127.0.0.1 and, on most systems, ::1 as well.
std::vector<boost::asio::ip::address> localhostAddresses() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::resolver resolver(ioc);
    boost::system::error_code ec;
    std::vector<boost::asio::ip::address> out;
    for (const auto& r : resolver.resolve("localhost", "0", ec)) {
        const auto a = r.endpoint().address();
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

TEST(Listen, ANameListensOnEveryAddressItResolvesTo) {
    const auto addresses = localhostAddresses();
    ASSERT_FALSE(addresses.empty());
    const std::uint16_t port = testsupport::freeLoopbackPort();
    testsupport::ProxyProcess p;
    ASSERT_FALSE(p.start("proxy", {"--listen", "localhost:" + std::to_string(port)}));
    const auto line = p.waitForLogLine("listening on ", WAIT);
    ASSERT_TRUE(line) << p.stderrText();
    for (const auto& a : addresses) {
        SCOPED_TRACE(a.to_string());
        const std::string text = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
        EXPECT_NE(line->find(text + ":" + std::to_string(port)), std::string::npos) << *line;
        EXPECT_TRUE(accepts(a, port));
    }
}

TEST(StartLine, NamesTheAllowedOriginsAndTheTrustedProxies) {
    Bridge plain;
    ASSERT_TRUE(ok(plain.start()));
    const auto at = plain.waitForMessage("listening on ", 0, WAIT);
    ASSERT_TRUE(at);
    EXPECT_NE(plain.messages()[*at].find(
                  "allowed origins none (same host only), trusted proxies none"),
              std::string::npos)
        << plain.messages()[*at];

    Bridge named({.args = {"--allowed-origin", "https://a.example", "--trusted-proxy",
                           "127.0.0.1/32"},
                  .env = {{"ALLOWED_ORIGINS", "https://b.example:8443"}}});
    ASSERT_TRUE(ok(named.start()));
    const auto line = named.waitForMessage("listening on ", 0, WAIT);
    ASSERT_TRUE(line);
    EXPECT_NE(named.messages()[*line].find("allowed origins https://a.example "
                                           "https://b.example:8443, trusted proxies 127.0.0.1/32"),
              std::string::npos)
        << named.messages()[*line];
}

TEST(Limits, MoreSessionsThanTheDescriptorsHoldAreLoweredWithAWarning) {
    Bridge bridge({.args = {"--max-sessions", "100000"},
                   .shellScript = "ulimit -n 256; exec \"$0\" \"$@\""});
    ASSERT_TRUE(ok(bridge.start()));
    const auto warned = bridge.waitForMessage("--max-sessions 100000 lowered to ", 0, WAIT);
    ASSERT_TRUE(warned);
    static const std::regex LOWERED(R"(lowered to (\d+) sessions: the descriptor limit is 256)");
    std::smatch m;
    const std::string line = bridge.messages()[*warned];
    ASSERT_TRUE(std::regex_search(line, m, LOWERED)) << line;
    const auto start = bridge.waitForMessage("listening on ", 0, WAIT);
    ASSERT_TRUE(start);
    EXPECT_NE(bridge.messages()[*start].find("at most " + m[1].str() + " sessions"),
              std::string::npos);
    EXPECT_LT(std::stoul(m[1]), 128u);
}

}  // namespace
}  // namespace integration
