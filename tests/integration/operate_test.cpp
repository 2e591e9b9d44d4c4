// The bridge as an operator runs it: the line it logs on start, its flags, the admin listener
// (/healthz, /readyz and /metrics), the drain on a signal, and the hand-over to a new bridge on
// the same port.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/bridge_fixture.hpp"
#include "tests/support/raw_http.hpp"

namespace integration {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::ExitStatus;
using testsupport::httpExchange;
using testsupport::httpGet;
using testsupport::httpRequest;

// Builds the key under which a labelled sample is looked up: series("bridge_bytes_total",
// "direction", "to_server") gives bridge_bytes_total{direction="to_server"}. It takes exactly one
// label and copies the value as it is, without escaping, so a quote or backslash in it would
// change the key.
std::string series(const std::string& name, const std::string& label, const std::string& value) {
    return name + "{" + label + "=\"" + value + "\"}";
}

// Every counter of the bridge, each label value apart: all are there from the start, at 0.
std::vector<std::string> counterSeries() {
    // These two carry no label, so the bare family name is the whole key. With the labelled ones
    // below the list has 2 + 7 + 4 + 14 = 27 entries. Both counter tests loop over this list
    // alone, so a new label value of the bridge is checked only once it is added here.
    std::vector<std::string> all{"bridge_sessions_total", "bridge_dial_failures_total"};
    for (const char* status : {"400", "403", "405", "429", "431", "503", "505"}) {
        all.push_back(series("bridge_handshakes_refused_total", "status", status));
    }
    for (const char* direction : {"to_server", "to_client"}) {
        all.push_back(series("bridge_messages_total", "direction", direction));
        all.push_back(series("bridge_bytes_total", "direction", direction));
    }
    // One entry for each cause a session can be counted under. The spelling has to match the label
    // exactly, as a key that is absent from the scrape fails the tests instead of counting as 0.
    for (const char* cause :
         {"client_closed", "client_refused", "client_too_big", "client_gone", "client_write_failed",
          "client_stalled", "server_ended", "server_failed", "server_write_failed",
          "server_stalled", "shutdown", "drained", "client_protocol_error", "client_flood"}) {
        all.push_back(series("bridge_session_ends_total", "cause", cause));
    }
    return all;
}

// How far `name` moved from one scrape to the next; nullopt when either lacks it.
std::optional<double> moved(const Metrics& before, const Metrics& after, const std::string& name) {
    const auto a = before.value(name);
    const auto b = after.value(name);
    // The nullopt matters to the callers: an empty optional is unequal to any number, so
    // EXPECT_EQ(moved(...), 0.0) fails for a series that is missing rather than taking it for one
    // that stood still.
    if (!a || !b) return std::nullopt;
    return *b - *a;
}

// True once `done` holds, tried every few milliseconds until the timeout.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The condition is tried before the clock is read, so it runs at least once even with a
    // timeout of 0. A slow `done` can carry the call past the timeout, as nothing interrupts it.
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Scrapes until bridge_sessions_active is `value`; `out` holds the last scrape.
::testing::AssertionResult activeSessionsReach(Bridge& bridge, double value, Metrics& out) {
    const auto deadline = Clock::now() + WAIT;
    while (true) {
        // A scrape that fails ends the wait at once and is handed on as the result; only a wrong
        // value is retried.
        if (auto r = scrape(bridge.adminPort(), out); !r) return r;
        const auto active = out.value("bridge_sessions_active");
        // On success `out` is the very scrape in which the gauge matched, so a caller can compare
        // its other counters knowing that the sessions were no longer counted as active. A missing
        // gauge never equals `value` and shows up as -1 in the failure text.
        if (active == value) return ::testing::AssertionSuccess();
        if (Clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "bridge_sessions_active is " << active.value_or(-1) << ", not " << value;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// GET `target` on the admin listener until it answers `status` with `body`; with no time to wait,
// one request.
::testing::AssertionResult answerTurns(std::uint16_t adminPort, std::string_view target,
                                       int status, std::string_view body,
                                       std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Each request gets at least 100 ms, even when the deadline is past or the timeout is 0,
        // so the single request of the 0 ms case has a real chance to be answered. The price is
        // that the call can outlast its timeout by about that much.
        const auto [res, err] = httpGet(adminPort, target, std::max(until(deadline), 100ms));
        // Status and body must match in the same answer, and the body as a whole. A failed request
        // is treated like a wrong answer and tried again until the deadline.
        if (!err && res.status == status && res.body == body) {
            return ::testing::AssertionSuccess();
        }
        if (Clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "GET " << target << ": "
                   << (err ? err.text : std::to_string(res.status) + " " + res.body);
        }
        std::this_thread::sleep_for(10ms);
    }
}

::testing::AssertionResult healthTurns(std::uint16_t adminPort, int status, std::string_view body,
                                       std::chrono::milliseconds timeout) {
    return answerTurns(adminPort, "/healthz", status, body, timeout);
}

// True when process `pid` holds a listening TCP socket on `port`: one of its descriptors is the
// socket of a LISTEN entry of /proc/net/tcp or tcp6 with that local port.
bool listensOn(pid_t pid, std::uint16_t port) {
    // Works in two passes: first the inode numbers of all sockets the process has open, then the
    // kernel's tables of TCP sockets, looking for a listening one with the right port and one of
    // those inodes. If the descriptor directory cannot be read, the set stays empty and the answer
    // is false.
    std::set<std::string> sockets;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        // A separate error code for the link: a descriptor may be closed between the listing and
        // this read, and that should skip the one entry, not end the loop through `ec`.
        std::error_code linkEc;
        const std::string target = std::filesystem::read_symlink(it->path(), linkEc).string();
        if (!linkEc && target.starts_with("socket:[")) {
            // The link reads like socket:[12345]. That is 14 characters; the first 8 are the
            // prefix and the last is the bracket, so substr(8, 14 - 9) leaves the 5 digits 12345.
            sockets.insert(target.substr(8, target.size() - 9));
        }
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            // The columns are separated by blanks and only their order identifies them, so the
            // unused ones must be read too for `inode` to receive the tenth.
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state != "0A" || local.find(':') == std::string::npos) continue;  // 0A: LISTEN
            // The port is the hexadecimal part after the last colon: 0100007F:1F90 is port 0x1F90
            // = 8080. The inode has to match as well, because two bridges that share a port both
            // have a LISTEN entry for it and the port alone would not tell whose it is.
            if (std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16) == port &&
                sockets.contains(inode)) {
                return true;
            }
        }
    }
    return false;
}

std::size_t countContaining(const std::vector<std::string>& messages, std::string_view needle,
                            std::size_t from = 0) {
    // Counts messages, not occurrences: a message with `needle` in it twice adds one. `from` must
    // not exceed the number of messages, as the iterator would otherwise start beyond the end.
    return static_cast<std::size_t>(
        std::count_if(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end(),
                      [&](const std::string& m) { return m.find(needle) != std::string::npos; }));
}

// `text` occurs in `line` as a whole: not followed by a letter or a digit ("1m" is not "1ms").
bool mentions(const std::string& line, const std::string& text) {
    for (auto at = line.find(text); at != std::string::npos; at = line.find(text, at + 1)) {
        const std::size_t next = at + text.size();
        if (next == line.size() || !std::isalnum(static_cast<unsigned char>(line[next]))) {
            return true;
        }
    }
    return false;
}

// Logged by the bridge that accepted a client's handshake. The tests use it to place the start
// line before the first session and to tell, by counting, which of two bridges took a session.
constexpr const char* WEBSOCKET_OPENED = "[websocket] succeeded!";

// Each case runs its own bridge with its own options and reads the one start line it logs. The
// addresses and the shape of the limits are checked for every case, the texts in `mentioned` only
// for the case that sets them.
TEST(StartLine, NamesTheAddressesTheLimitsAndTheIntervalBeforeAnyClient) {
    struct Case {
        const char* name;
        BridgeOptions options;
        std::vector<std::string> mentioned;
    };
    // The values are chosen so that a cut-off or converted unit would show: 500ms must not become
    // 0s, 1m must not be printed as 60s, and one loop is singular while three are plural. The
    // descriptor limit is lowered by a shell that then replaces itself with the bridge, so the
    // limit applies to the bridge process.
    const Case cases[] = {
        {"the defaults", {}, {"ping interval 25s", "stall timeout 60s"}},
        {"500 ms pings, 4096 descriptors, at most 7 sessions",
         {.args = {"--ping-interval", "500ms", "--max-sessions", "7"},
          .shellScript = "ulimit -n 4096; exec \"$0\" \"$@\""},
         {"ping interval 500ms", "descriptor limit 4096", "at most 7 sessions"}},
        {"an admin listener",
         {.args = {"--ping-interval", "1m"}, .admin = true},
         {"ping interval 1m"}},
        {"one loop", {.args = {"--loops", "1"}}, {"1 loop"}},
        {"a stall timeout of 2 s", {.args = {"--stall-timeout", "2s"}}, {"stall timeout 2s"}},
        {"a client rate", {.args = {"--client-rate", "50"}}, {"client rate 50 messages/s"}},
        {"three loops", {.args = {"--loops", "3"}}, {"3 loops"}},
    };
    // The numbers themselves depend on the machine in most cases, so only the wording and the
    // order are fixed here: the descriptor limit first, the session limit somewhere after it on
    // the same line.
    static const std::regex LIMITS(R"(descriptor limit \d+.*at most \d+)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge(c.options);
        ASSERT_TRUE(ok(bridge.start()));
        const auto at = bridge.waitForMessage("listening on ", 0, PROMPT);
        ASSERT_TRUE(at) << "no start line";
        const std::string line = bridge.messages()[*at];
        SCOPED_TRACE(line);
        EXPECT_TRUE(line.starts_with("listening on ") &&
                    mentions(line, "listening on 127.0.0.1:" + std::to_string(bridge.port())));
        EXPECT_TRUE(mentions(line, "game server 127.0.0.1:" + std::to_string(bridge.gamePort())));
        EXPECT_TRUE(std::regex_search(line, LIMITS));
        for (const std::string& text : c.mentioned) EXPECT_TRUE(mentions(line, text)) << text;
        // Port 0 stands for a bridge without an admin listener; its start line must not contain
        // the word at all.
        if (bridge.adminPort() != 0) {
            EXPECT_TRUE(mentions(line, ", admin 127.0.0.1:" + std::to_string(bridge.adminPort())));
        } else {
            EXPECT_EQ(line.find("admin"), std::string::npos);
        }

        Session s;
        ASSERT_TRUE(ok(bridge.open(s)));
        const auto opened = bridge.waitForMessage(WEBSOCKET_OPENED, 0, PROMPT);
        ASSERT_TRUE(opened);
        // Both are positions in the same message list, each the first match from the beginning, so
        // the comparison shows that the start line was logged before any client was let in.
        EXPECT_LT(*at, *opened);
        // Checked after a session has run and also in the case with three loops: the line is
        // logged once for the process, not once per loop or session.
        EXPECT_EQ(countContaining(bridge.messages(), "listening on "), 1u);
    }
}

TEST(StartLine, HelpNamesEveryOperatorFlagAndAMalformedValueIsOneLineAndStatus2) {
    testsupport::ProxyProcess help;
    // start() returns an error that tests false on success, hence ASSERT_FALSE for a process that
    // did start.
    ASSERT_FALSE(help.start("proxy", {"--help"}));
    ASSERT_EQ(help.waitExit(WAIT), ExitStatus::exitCode(0));
    const std::string text = help.stdoutText();
    for (const char* flag : {"--admin-listen", "--drain-timeout", "--reuse-port", "--max-sessions",
                             "--max-sessions-per-ip", "--trusted-proxy", "--stall-timeout"}) {
        SCOPED_TRACE(flag);
        // As a whole: "--max-sessions" inside "--max-sessions-per-ip" does not count.
        const std::regex whole(std::string(flag) + "(?![-A-Za-z])");
        EXPECT_TRUE(std::regex_search(text, whole)) << text;
    }

    // Each pair fails for its own reason: a prefix longer than the address has bits (33 of 32, 129
    // of 128), text that is no number or address, digits with an unknown unit (5x), an address
    // without a port, and a fraction where a whole number is wanted (1.5s).
    const std::vector<std::vector<std::string>> malformed = {
        {"--max-sessions", "abc"},          {"--max-sessions-per-ip", "x"},
        {"--trusted-proxy", "10.0.0.0/33"}, {"--trusted-proxy", "::1/129"},
        {"--trusted-proxy", "nonsense"},    {"--drain-timeout", "x"},
        {"--drain-timeout", "5x"},          {"--admin-listen", "nohost"},
        {"--stall-timeout", "1.5s"},
    };
    for (const auto& args : malformed) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        testsupport::ProxyProcess process;
        // The listen address is valid and its port free, so the malformed flag is what the exit
        // status and the log line are about.
        std::vector<std::string> flags{
            "--listen", "127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort())};
        flags.insert(flags.end(), args.begin(), args.end());
        ASSERT_FALSE(process.start("proxy", flags));
        EXPECT_EQ(process.waitExit(WAIT), ExitStatus::exitCode(2));
        // Exactly one line, with no usage text around it, so that the reason stands out in an
        // operator's log.
        EXPECT_EQ(process.logLines().size(), 1u) << process.stderrText();
    }
}

TEST(Admin, HealthzIsOkWithoutALogLineAndEveryOtherRequestIs404) {
    Bridge bridge({.admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    // The count is taken once the bridge has started, so whatever it logged by then is left out of
    // the comparison after the probes.
    const std::size_t logged = bridge.messages().size();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("probe " + std::to_string(i));
        const auto [res, err] = httpGet(bridge.adminPort(), "/healthz");
        ASSERT_FALSE(err) << err.text;
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, "ok");
    }
    // A log line could arrive after the answer that caused it. The pause gives such a line time to
    // show up before the count is compared.
    std::this_thread::sleep_for(QUIET);
    EXPECT_EQ(bridge.messages().size(), logged) << "a probe is no log line";

    struct Case {
        const char* method;
        const char* target;
    };
    // Paths are compared whole, so a shorter one, a trailing slash, an added letter and a deeper
    // path all miss. The method counts as well: a known path asked with POST, PUT or DELETE gets
    // the same 404 as an unknown one.
    const Case cases[] = {
        {"GET", "/"},         {"GET", "/health"},    {"GET", "/healthz/"},
        {"GET", "/metricsz"}, {"GET", "/metrics/x"}, {"POST", "/healthz"},
        {"POST", "/metrics"}, {"PUT", "/metrics"},   {"DELETE", "/healthz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        const auto [res, err] = httpRequest(bridge.adminPort(), c.method, c.target);
        ASSERT_FALSE(err) << err.text;
        EXPECT_EQ(res.status, 404);
    }
    const auto [res, err] = httpGet(bridge.adminPort(), "/healthz");
    EXPECT_FALSE(err) << err.text;
    EXPECT_EQ(res.status, 200) << "the admin listener goes on serving";
}

TEST(Admin, MetricsHaveEveryFamilyFromTheStartInTheTextFormat) {
    Bridge bridge({.admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    Metrics m;
    ASSERT_TRUE(scrape(bridge.adminPort(), m));
    // The comparison is between an optional and 0.0, so a series that is not there yet fails too.
    // A counter that appeared only at its first event would leave a scraper without the step from
    // 0 to 1.
    for (const std::string& s : counterSeries()) EXPECT_EQ(m.value(s), 0.0) << s;
    EXPECT_EQ(m.value("bridge_sessions_active"), 0.0);
    EXPECT_EQ(m.value("bridge_game_server_reachable"), 1.0) << "nothing has failed yet";

    // The type comes from the scrape's own declarations, apart from the samples: a family can have
    // the right value and still fail here when it is declared as another type or not at all.
    const std::pair<const char*, const char*> families[] = {
        {"bridge_sessions_active", "gauge"},
        {"bridge_sessions_total", "counter"},
        {"bridge_handshakes_refused_total", "counter"},
        {"bridge_dial_failures_total", "counter"},
        {"bridge_game_server_reachable", "gauge"},
        {"bridge_messages_total", "counter"},
        {"bridge_bytes_total", "counter"},
        {"bridge_session_ends_total", "counter"},
        {"bridge_build_info", "gauge"},
        {"process_resident_memory_bytes", "gauge"},
        {"process_open_fds", "gauge"},
        {"process_max_fds", "gauge"},
        {"process_cpu_seconds_total", "counter"},
        {"process_start_time_seconds", "gauge"},
    };
    for (const auto& [family, type] : families) {
        const auto declared = m.types.find(family);
        EXPECT_TRUE(declared != m.types.end() && declared->second == type)
            << family << " is not declared a " << type;
    }

    // The version is asked of the program itself, so the expected label needs no change when the
    // version does. The output's trailing white space is cut off below, because the label is
    // compared character by character.
    testsupport::ProxyProcess version;
    ASSERT_FALSE(version.start("proxy", {"--version"}));
    ASSERT_EQ(version.waitExit(WAIT), ExitStatus::exitCode(0));
    std::string v = version.stdoutText();
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    EXPECT_EQ(m.value(series("bridge_build_info", "version", v)), 1.0);

    const pid_t pid = bridge.process().pid();
    // A missing sample becomes -1, which fails the lower bound.
    const double rss = m.value("process_resident_memory_bytes").value_or(-1);
    const double kib = static_cast<double>(residentKib(pid));
    // The two readings are taken at different moments and memory moves in between, so a factor of
    // two either way is allowed: for 10240 KiB the metric has to lie between 5242880 and 20971520
    // bytes. That is still narrow enough to catch a value given in KiB or in pages.
    EXPECT_GT(rss, 0.5 * kib * 1024);
    EXPECT_LT(rss, 2.0 * kib * 1024);
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // The bridge raises its descriptor limit to the hard limit it inherits from this process.
    if (lim.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(m.value("process_max_fds"), static_cast<double>(lim.rlim_max));
    }
    // The bridge holds no session: its descriptors stay what they were at the scrape, within the
    // admin connection and a start-up probe or two.
    const auto fdDir = "/proc/" + std::to_string(pid) + "/fd";
    const auto held = static_cast<double>(std::distance(std::filesystem::directory_iterator(fdDir),
                                                        std::filesystem::directory_iterator()));
    // The tolerance covers connections that were open at one of the two moments only, such as the
    // one that carried the scrape.
    EXPECT_NEAR(m.value("process_open_fds").value_or(-1), held, 4);
    EXPECT_GE(m.value("process_cpu_seconds_total").value_or(-1), 0.0);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double started = m.value("process_start_time_seconds").value_or(0);
    // The start time is in seconds since the epoch, so it is compared with the system clock and
    // not with the steady one. A missing sample becomes 0 and fails here; the extra second above
    // allows for rounding.
    EXPECT_GT(started, now - 60);
    EXPECT_LT(started, now + 1);
}

TEST(Admin, CountersMoveByExactlyWhatTheSessionsDid) {
    const std::string name = "counted";
    const Bytes info = playerInfo(name);
    const Bytes join = joinGame(0x1361, 7, "pw");
    // Bytes are counted as they travel: towards the game server the frames with their headers,
    // towards the client the envelopes around the frames.
    const double toServer = static_cast<double>(frameFor(info).size() + frameFor(join).size());
    const double toClient = static_cast<double>(
        envelopeFor(devserver::roomRulesFrame(devserver::DEV_ROOM_RULES)).size() +
        envelopeFor(chat(devserver::greeting(name))).size());
    // The expected sizes come from the same helpers that build the messages. The literal sum, 43 +
    // 51 = 94, pins them to known figures, so a change in a helper cannot shift the expectation
    // unnoticed.
    ASSERT_EQ(toServer, 43 + 51);

    struct Script {
        const char* name;
        BridgeOptions options;
        std::function<void(Bridge&)> run;
        std::map<std::string, double> moved;  // every other counter stays where it was
        std::vector<std::string> unchecked;   // counters left out: what the script does not pin
    };
    // Each script runs against a fresh bridge between two scrapes. Its map lists every movement it
    // should cause, and a series in neither the map nor `unchecked` must not move, so a counter
    // raised by mistake fails as well as one that is not raised.
    const Script scripts[] = {
        {"a game, a refused message, a close and three refused handshakes",
         {.admin = true},
         [&](Bridge& bridge) {
             // Three sessions with three different ends, so each cause moves by 1 and the session
             // total by 3. Only the first one carries packets, two each way, which is why the
             // message and byte counters equal the traffic of a single game.
             Session game, refused, closing;
             ASSERT_TRUE(ok(bridge.open(game)));
             ASSERT_TRUE(joinsAGame(bridge.game(), game, name));
             ASSERT_TRUE(bridge.game().closeConnection(game.conn));
             EXPECT_TRUE(closedWith(*game.ws, 1000, PROMPT));

             // An empty message is refused by the translator and closes the session with 1003. It
             // adds nothing to the message and byte counters, as the expected 2 messages to the
             // server show.
             ASSERT_TRUE(ok(bridge.open(refused)));
             ASSERT_TRUE(ok(refused.ws->send(Bytes{})));
             EXPECT_TRUE(closedWith(*refused.ws, 1003, PROMPT));

             ASSERT_TRUE(ok(bridge.open(closing)));
             EXPECT_TRUE(ok(closing.ws->close(1000, "", PROMPT)));

             const std::pair<std::string, int> handshakes[] = {
                 {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
                 {upgradeRequest("GET", {"Origin: http://elsewhere.example"}), 403},
                 {upgradeRequest("POST", {"Content-Length: 0"}), 405},
             };
             // Sent as raw text, because a proper WebSocket client would not produce these
             // requests. They raise only the refusal counter of their status and leave the session
             // total at 3.
             for (const auto& [request, status] : handshakes) {
                 const auto [res, err] = httpExchange(bridge.port(), request);
                 EXPECT_FALSE(err) << err.text;
                 EXPECT_EQ(res.status, status);
             }
         },
         {{"bridge_sessions_total", 3},
          {series("bridge_messages_total", "direction", "to_server"), 2},
          {series("bridge_messages_total", "direction", "to_client"), 2},
          {series("bridge_bytes_total", "direction", "to_server"), toServer},
          {series("bridge_bytes_total", "direction", "to_client"), toClient},
          {series("bridge_session_ends_total", "cause", "server_ended"), 1},
          {series("bridge_session_ends_total", "cause", "client_refused"), 1},
          {series("bridge_session_ends_total", "cause", "client_closed"), 1},
          {series("bridge_handshakes_refused_total", "status", "400"), 1},
          {series("bridge_handshakes_refused_total", "status", "403"), 1},
          {series("bridge_handshakes_refused_total", "status", "405"), 1}},
         {}},
        {"a game server that cannot be dialled",
         {.startGameServer = false, .admin = true},
         [](Bridge& bridge) {
             // The WebSocket handshake still succeeds, as the game server is dialled afterwards;
             // the failure reaches the client as close code 1013.
             Session s;
             ASSERT_TRUE(ok(bridge.open(s)));
             EXPECT_TRUE(closedWith(*s.ws, 1013, PROMPT));
         },
         {{"bridge_dial_failures_total", 1}},
         {"bridge_sessions_total", "bridge_session_ends_total"}},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        Bridge bridge(script.options);
        ASSERT_TRUE(ok(bridge.start()));
        Metrics before, after;
        ASSERT_TRUE(scrape(bridge.adminPort(), before));
        script.run(bridge);
        // An ASSERT inside the script's lambda returns from the lambda only. Without this check
        // the test would go on and compare counters after a script that stopped halfway.
        if (HasFatalFailure()) return;
        // Waiting for the gauge to return to its starting value keeps the comparison from running
        // while a session is still being wound up. The scrape that ended the wait is the one
        // compared.
        ASSERT_TRUE(
            activeSessionsReach(bridge, before.value("bridge_sessions_active").value_or(0), after));
        for (const std::string& s : counterSeries()) {
            // Matched as a prefix, so the bare name bridge_session_ends_total leaves out all 14 of
            // its causes at once.
            const bool unchecked =
                std::any_of(script.unchecked.begin(), script.unchecked.end(),
                            [&](const std::string& prefix) { return s.starts_with(prefix); });
            if (unchecked) continue;
            const auto expected = script.moved.find(s);
            // A series the script does not list is expected to have moved by 0. One that is
            // missing from either scrape gives nullopt and fails in both cases.
            EXPECT_EQ(moved(before, after, s),
                      expected == script.moved.end() ? 0 : expected->second)
                << s;
        }
    }
}

// The whole body of /readyz while nothing listens on the game server's port. It is compared
// exactly, so the system's own error text is part of the expectation.
constexpr const char* REFUSED = "game server unreachable: Connection refused";

// A player whose session cannot start: the bridge's dial to the game server fails.
::testing::AssertionResult dialFails(Bridge& bridge) {
    // The connect itself has to succeed, since the bridge accepts the client before it dials. Only
    // the close code 1013 that follows tells of the failed dial; any other end is returned as a
    // failure.
    WsClient ws;
    bridge.prepare(ws);
    if (auto err = ws.connect(bridge.port(), "/", {}, WAIT)) {
        return ::testing::AssertionFailure() << "connecting: " << err.text;
    }
    return closedWith(ws, 1013, PROMPT);
}

TEST(Readiness, FollowsTheGameServerThroughPlayersDialsAndProbes) {
    Bridge bridge({.admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    // Within a probe's interval and its timeout, with room for a slow machine.
    constexpr std::chrono::milliseconds PROBED = 2s + 1s + PROMPT;
    // `within` separates the two ways of learning about the game server. A player's dial must
    // change the answer at once, so the first request decides; where no player connects, a probe
    // has to notice, and the answer may take until PROBED.
    struct Step {
        const char* name;
        std::function<void()> act;
        int status;
        const char* body;
        std::chrono::milliseconds within;  // 0: the first answer already
    };
    // The steps build on each other and cannot be reordered: each begins with the game server and
    // the bridge's knowledge as the one before left them, so every change of state is seen from
    // the opposite state.
    const Step steps[] = {
        {"started, nothing known yet: a probe finds the game server", [] {}, 200, "ready", 0ms},
        {"the game server stops and a player's dial fails: unready at once",
         [&] {
             bridge.game().stop();
             EXPECT_TRUE(dialFails(bridge));
         },
         503, REFUSED, 0ms},
        {"the game server is back, no player: a probe finds it",
         [&] { ASSERT_TRUE(ok(bridge.restartGameServer())); }, 200, "ready", PROBED},
        {"it stops again, no player: a probe finds it gone", [&] { bridge.game().stop(); }, 503,
         REFUSED, PROBED},
        {"it is back and a player's dial succeeds: ready at once",
         [&] {
             ASSERT_TRUE(ok(bridge.restartGameServer()));
             Session s;
             ASSERT_TRUE(ok(bridge.open(s)));
         },
         200, "ready", 0ms},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        // The steps' ASSERTs leave only their lambda, so a game server that could not be restarted
        // has to end the test here.
        if (HasFatalFailure()) return;
        EXPECT_TRUE(
            answerTurns(bridge.adminPort(), "/readyz", step.status, step.body, step.within));
        Metrics m;
        ASSERT_TRUE(scrape(bridge.adminPort(), m));
        // The gauge must agree with the answer just given: 1 with 200 and 0 with 503.
        EXPECT_EQ(m.value("bridge_game_server_reachable"), step.status == 200 ? 1.0 : 0.0);
        // Liveness stays apart: the bridge itself serves throughout.
        EXPECT_TRUE(healthTurns(bridge.adminPort(), 200, "ok", 0ms));
    }
}

TEST(Readiness, AskedWithoutPauseProbesAtMostOncePerInterval) {
    Bridge bridge({.admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    // Nothing is known before this first request, so the bridge has to connect to the game server
    // to answer it. The next line confirms that connection, which is the first of the two allowed
    // at the end.
    ASSERT_TRUE(answerTurns(bridge.adminPort(), "/readyz", 200, "ready", 0ms));
    ASSERT_TRUE(bridge.game().waitForConnections(1, PROMPT)) << "the first answer probed";
    // A little more than one interval of answers, one after another: one probe more at most.
    const auto end = Clock::now() + 2500ms;
    int answers = 0;
    while (Clock::now() < end) {
        // The answers between two probes must still be ready, so they have to come from the last
        // result and not from a new dial.
        ASSERT_TRUE(answerTurns(bridge.adminPort(), "/readyz", 200, "ready", 0ms));
        ++answers;
    }
    // A probe started by one of the last answers may still be on its way to the game server; the
    // pause lets it arrive so that it is counted.
    std::this_thread::sleep_for(QUIET);
    // One connection for the first answer and one more when the interval of 2 s runs out within
    // the 2.5 s of asking. A dial for each answer would give a count near `answers`.
    EXPECT_LE(bridge.game().connectionCount(), 2u) << "after " << answers << " answers";
}

TEST(Readiness, AGameServerNeverReachedIsTheReasonFromTheFirstAnswer) {
    Bridge bridge({.startGameServer = false, .admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    // With no time to wait, the first answer must already hold the reason, so a reply of "ready"
    // or "unknown" before the first probe has ended would fail. Liveness is not affected, as the
    // next line checks.
    EXPECT_TRUE(answerTurns(bridge.adminPort(), "/readyz", 503, REFUSED, 0ms));
    EXPECT_TRUE(healthTurns(bridge.adminPort(), 200, "ok", 0ms));
    Metrics m;
    ASSERT_TRUE(scrape(bridge.adminPort(), m));
    EXPECT_EQ(m.value("bridge_game_server_reachable"), 0.0);
}

TEST(Admin, HeadAnswersAsGetWithoutTheBody) {
    Bridge bridge({.admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge.adminPort()) + "\r\n";
    for (const char* target : {"/healthz", "/readyz", "/metrics", "/nowhere"}) {
        SCOPED_TRACE(target);
        // The plain GET supplies the status, type and length that the HEAD has to repeat.
        const auto [get, getErr] = httpGet(bridge.adminPort(), target);
        ASSERT_FALSE(getErr) << getErr.text;
        // A HEAD and a GET behind it on one connection: the GET's answer must follow the HEAD's
        // head directly, with no body between them.
        const std::string request = std::string("HEAD ") + target + " HTTP/1.1\r\n" + host +
                                    "\r\nGET /healthz HTTP/1.1\r\n" + host +
                                    "Connection: close\r\n\r\n";
        // Read until the bridge closes the connection, which the second request asks for. Any
        // other end, such as a timeout, would mean that the bytes may be incomplete.
        const testsupport::RawHttpResult raw = testsupport::rawHttp(bridge.adminPort(), request);
        ASSERT_EQ(raw.end, testsupport::RawHttpResult::End::PeerClosed) << raw.error;
        const auto headEnd = raw.received.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << raw.received;
        // The first blank line ends the HEAD's head; the 4 added to headEnd keep its \r\n\r\n in
        // the part that is parsed. What follows belongs to the next answer.
        const auto [head, headErr] =
            testsupport::parseHttpResponse(std::string_view(raw.received).substr(0, headEnd + 4));
        ASSERT_FALSE(headErr) << headErr.text;
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type"));
        if (std::string_view(target) != "/metrics") {  // a scrape's text differs from the last
            // The length is the one the body would have had, although no body is sent.
            EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
        } else {
            EXPECT_TRUE(head.header("Content-Length").has_value());
        }
        // Has to begin with a status line. If the HEAD on /healthz had sent its body, this text
        // would begin with okHTTP/1.1 and not parse as the second answer.
        const auto [next, nextErr] =
            testsupport::parseHttpResponse(raw.received.substr(headEnd + 4));
        ASSERT_FALSE(nextErr) << nextErr.text << "\n" << raw.received;
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.body, "ok");
    }
}

TEST(Drain, ASignalStopsNewSessionsAndLetsTheOthersRunUntilTheTimeout) {
    constexpr std::chrono::milliseconds DRAIN = 3s;
    Bridge bridge({.args = {"--drain-timeout", "3s"}, .admin = true});
    ASSERT_TRUE(ok(bridge.start()));
    std::vector<Session> sessions(3);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        ASSERT_TRUE(ok(bridge.open(sessions[i])));
        ASSERT_TRUE(joinsAGame(bridge.game(), sessions[i], "before " + std::to_string(i)));
    }
    // One session for each fate: one stays until the timeout, one is closed by its client during
    // the drain, and one is ended by the game server.
    Session& staying = sessions[0];
    Session& leaving = sessions[1];
    Session& ended = sessions[2];
    ASSERT_TRUE(healthTurns(bridge.adminPort(), 200, "ok", 0ms));
    ASSERT_TRUE(answerTurns(bridge.adminPort(), "/readyz", 200, "ready", 0ms));
    Metrics before;
    ASSERT_TRUE(scrape(bridge.adminPort(), before));

    // Taken before the signal is sent, so the bridge's own timeout cannot start earlier than this
    // moment, and the checks for silence below stay on the early side of it.
    const auto signalled = Clock::now();
    ASSERT_TRUE(bridge.process().sendSignal(SIGTERM));
    // The signal takes effect some time after it is sent, so this answer is waited for. Once it is
    // seen, /readyz must say the same at its first request.
    EXPECT_TRUE(healthTurns(bridge.adminPort(), 503, "draining", PROMPT));
    EXPECT_TRUE(answerTurns(bridge.adminPort(), "/readyz", 503, "draining", 0ms));

    // No new session: the connect is refused or not answered, and nothing is dialled for it.
    const std::size_t dialled = bridge.game().connectionCount();
    WsClient late;
    // connect() returns an error on failure, so EXPECT_TRUE means that the client did not get in.
    // The 500 ms bound the case in which nobody answers.
    EXPECT_TRUE(late.connect(bridge.port(), "/", {}, 500ms)) << "a new session during the drain";
    EXPECT_NE(late.handshakeResponse().status, 101);

    EXPECT_TRUE(joinsAGame(bridge.game(), staying, "draining"));
    // Sessions that end by themselves meanwhile end as they would without a drain.
    EXPECT_TRUE(ok(leaving.ws->close(1000, "", PROMPT)));
    EXPECT_TRUE(bridge.game().waitForPeerClosed(leaving.conn, PROMPT));
    ASSERT_TRUE(bridge.game().closeConnection(ended.conn));
    EXPECT_TRUE(closedWith(*ended.ws, 1000, PROMPT));
    Metrics during;
    // Two of the three sessions have ended, so the gauge has to fall from 3 to 1. The scrape that
    // shows it is then used for the causes.
    ASSERT_TRUE(activeSessionsReach(bridge, before.value("bridge_sessions_active").value_or(0) - 2,
                                    during));
    const auto ends = [](const char* cause) {
        return series("bridge_session_ends_total", "cause", cause);
    };
    // Sessions that end by themselves keep their own causes. `drained` and `shutdown` stay at 0,
    // since the drain has not yet ended any session.
    EXPECT_EQ(moved(before, during, ends("client_closed")), 1.0);
    EXPECT_EQ(moved(before, during, ends("server_ended")), 1.0);
    EXPECT_EQ(moved(before, during, ends("drained")), 0.0);
    EXPECT_EQ(moved(before, during, ends("shutdown")), 0.0);
    EXPECT_TRUE(healthTurns(bridge.adminPort(), 503, "draining", 0ms));

    // The one left keeps working until the timeout, and only then gets 1001.
    const WsRead quiet = staying.ws->read(until(signalled + DRAIN - 1s));
    EXPECT_EQ(quiet.kind, WsRead::Kind::Timeout) << quiet;
    EXPECT_TRUE(joinsAGame(bridge.game(), staying, "late in the drain"));
    const WsRead stillQuiet = staying.ws->read(until(signalled + DRAIN - 300ms));
    EXPECT_EQ(stillQuiet.kind, WsRead::Kind::Timeout) << stillQuiet;
    // One point in time for all that follows, 5 s after the signal: the close, the end of the game
    // connection and the exit share what is left of it instead of each getting a full wait.
    const auto deadline = signalled + DRAIN + 2s;
    EXPECT_TRUE(closedWith(*staying.ws, 1001, until(deadline)));
    EXPECT_TRUE(bridge.game().waitForPeerClosed(staying.conn, until(deadline)));
    EXPECT_EQ(bridge.process().waitExit(until(deadline)), ExitStatus::exitCode(0));
    // Unchanged since the drain began, so the late client did not cause a dial that the refused
    // connect would have hidden.
    EXPECT_EQ(bridge.game().connectionCount(), dialled);
}

TEST(Drain, EndsAtOnceWithoutATimeoutOrOnASecondSignal) {
    struct Case {
        const char* name;
        const char* timeout;
        int first;
        int second;  // 0: none; the first signal ends everything
    };
    // Both ways must lead to the same end: every session closed with 1001 and exit status 0. The
    // 30 s drains are there to be cut short.
    const Case cases[] = {
        {"--drain-timeout 0s, SIGTERM", "0s", SIGTERM, 0},
        {"a 30 s drain, SIGTERM twice", "30s", SIGTERM, SIGTERM},
        {"a 30 s drain, SIGINT twice", "30s", SIGINT, SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bridge bridge({.args = {"--drain-timeout", c.timeout}, .admin = true});
        ASSERT_TRUE(ok(bridge.start()));
        std::vector<Session> sessions(2);
        for (Session& s : sessions) {
            ASSERT_TRUE(ok(bridge.open(s)));
            ASSERT_TRUE(joinsAGame(bridge.game(), s, "before"));
        }
        ASSERT_TRUE(bridge.process().sendSignal(c.first));
        if (c.second != 0) {
            // Shows that the first signal has been handled before the second is sent. Two signals
            // of one kind that are pending together can merge into one, and the bridge would then
            // go on draining.
            ASSERT_TRUE(healthTurns(bridge.adminPort(), 503, "draining", PROMPT));
            for (Session& s : sessions) EXPECT_TRUE(joinsAGame(bridge.game(), s, "draining"));
            ASSERT_TRUE(bridge.process().sendSignal(c.second));
        }
        // Counted from the last signal and far below the 30 s drain, so meeting it shows that the
        // timeout was not waited for.
        const auto deadline = Clock::now() + 2s;
        for (Session& s : sessions) EXPECT_TRUE(closedWith(*s.ws, 1001, until(deadline)));
        for (Session& s : sessions) {
            EXPECT_TRUE(bridge.game().waitForPeerClosed(s.conn, until(deadline)));
        }
        EXPECT_EQ(bridge.process().waitExit(until(deadline)), ExitStatus::exitCode(0));
    }
}

TEST(Drain, ANewBridgeOnTheSamePortTakesEveryNewSessionWhileTheOldOneDrains) {
    Bridge old({.args = {"--reuse-port", "--drain-timeout", "5s"}, .admin = true});
    ASSERT_TRUE(ok(old.start()));
    std::vector<Session> staying(3);
    for (std::size_t i = 0; i < staying.size(); ++i) {
        ASSERT_TRUE(ok(old.open(staying[i])));
        ASSERT_TRUE(joinsAGame(old.game(), staying[i], "staying " + std::to_string(i)));
    }
    // Shares the port and the game server of `old`, so old.game() sees the sessions of both
    // bridges. The game server is only borrowed through a pointer; `old` is declared first and
    // therefore outlives `fresh`.
    Bridge fresh({.args = {"--reuse-port"}, .listenPort = old.port(), .gameServer = &old.game()});
    ASSERT_TRUE(ok(fresh.start()));
    // Looks at the sockets of the new process itself. A test connection to the port would prove
    // nothing, as the old bridge could answer it.
    ASSERT_TRUE(eventually([&] { return listensOn(fresh.process().pid(), old.port()); }, WAIT))
        << "the new bridge does not listen beside the old one";
    const auto opened = [](Bridge& b) { return countContaining(b.messages(), WEBSOCKET_OPENED); };
    // The counts so far, so that the check at the end sees only the sessions opened after the
    // signal.
    const std::size_t openedByOld = opened(old);
    const std::size_t openedByFresh = opened(fresh);

    ASSERT_TRUE(old.process().sendSignal(SIGTERM));
    ASSERT_TRUE(healthTurns(old.adminPort(), 503, "draining", PROMPT));
    // As long as both listen, the kernel may give a new connection to either. The arrivals have to
    // wait until the old listener is gone, or some could land there by chance.
    ASSERT_TRUE(eventually([&] { return !listensOn(old.process().pid(), old.port()); }, PROMPT))
        << "the old bridge still listens";

    std::vector<Session> arriving(10);
    for (std::size_t i = 0; i < arriving.size(); ++i) {
        SCOPED_TRACE("new session " + std::to_string(i));
        // open() is called on `fresh`, but the port is shared, so a success alone does not say who
        // answered. The log counts of both bridges decide that below.
        ASSERT_TRUE(ok(fresh.open(arriving[i])));
        ASSERT_TRUE(joinsAGame(old.game(), arriving[i], "arriving " + std::to_string(i)));
    }
    for (Session& s : staying) EXPECT_TRUE(joinsAGame(old.game(), s, "undisturbed"));
    // Together these two rule out a stray: the old bridge opened none of the arrivals and the new
    // one exactly 10.
    EXPECT_EQ(opened(old), openedByOld);
    EXPECT_EQ(opened(fresh), openedByFresh + arriving.size());

    // A second signal ends the old bridge's drain, and with it the old sessions only.
    const auto deadline = Clock::now() + 2s;
    ASSERT_TRUE(old.process().sendSignal(SIGTERM));
    // Only the sessions of the old bridge get 1001. Those of the new one are used again after the
    // old process has exited, which shows that they do not depend on it.
    for (Session& s : staying) EXPECT_TRUE(closedWith(*s.ws, 1001, until(deadline)));
    EXPECT_EQ(old.process().waitExit(until(deadline)), ExitStatus::exitCode(0));
    for (Session& s : arriving) EXPECT_TRUE(joinsAGame(old.game(), s, "after the hand-over"));
    EXPECT_TRUE(fresh.process().isRunning());
}

}  // namespace
}  // namespace integration
