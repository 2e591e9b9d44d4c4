// The bridge under test, driven from outside: a DevGameServer on a free loopback port, the proxy
// executable started against it on another, and sessions, each a WebSocket client together with
// the game-server connection that the bridge dialled for it. Every wait is bounded. When a test
// has failed, the bridge's log is printed, so the failure can be read against what it logged.
// The bridge serves plain WebSocket or, with a throw-away certificate, WebSocket over TLS; tests
// that hold for both run once over each Transport.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/dev_game_server.hpp"
#include "devserver/temp_dir.hpp"
#include "devserver/tls_files.hpp"
#include "tabrenpb/halvane.pb.h"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_ws.hpp"
#include "tests/support/transport.hpp"
#include "tests/support/ws_client.hpp"
#include "tests/test_bytes.hpp"

namespace integration {

namespace pb = tabren;
using namespace std::chrono_literals;
using devserver::DevGameServer;
using testsupport::Transport;
using testsupport::WsClient;
using testsupport::WsRead;
using transform::Bytes;
using transform::ByteView;
using transform::test::concat;
using transform::test::hex;

inline constexpr std::chrono::milliseconds WAIT = 5s;      // bounds a wait for what must happen
inline constexpr std::chrono::milliseconds PROMPT = 1s;    // a session's end reaches both sides
inline constexpr std::chrono::milliseconds QUIET = 200ms;  // how long "nothing more" is watched

// What is left of the time until `deadline`, never negative: one deadline bounds several waits.
inline std::chrono::milliseconds until(std::chrono::steady_clock::time_point deadline) {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now()));
}

// Success, or a failure that carries the error's text: ASSERT_TRUE(ok(ws.send(...))).
::testing::AssertionResult ok(const transform::Error& err);

// Envelopes as the browser client encodes them.
Bytes playerInfo(std::string_view name);
Bytes joinGame(std::int32_t version, std::int32_t gameid, std::string_view passwd);

// A chat line from player 0, as the game server frames it.
Bytes chat(std::string_view text);

// A chat frame of the largest PacketLen, 65535: from player 0, the decimal digits of `seq`, then
// U+4E2D up to 32,765 UTF-16 units (and the 0 unit behind them). A U+4E2D is two bytes in the
// frame and three in the envelope, so the envelope is about 98 KB, half as large again as the
// frame: the largest envelope the bridge makes of one packet.
Bytes largestChat(std::size_t seq);

// What the bridge must make of a client envelope and of a server frame: the translator's own
// result, whose byte layout the translator's tests pin down.
Bytes frameFor(ByteView envelope);
Bytes envelopeFor(ByteView frame);

// The message of a log line "YYYY/MM/DD HH:MM:SS file.cpp:LINE: [ID] message" (the "[ID] " of a
// connection's line left out, and absent from the process's lines); nullopt for a line of any
// other form.
std::optional<std::string> logMessage(std::string_view line);
// The ID of such a line of a connection; nullopt for a line of the process or of another form.
std::optional<std::string> logTag(std::string_view line);

// A log line in the text format, taken apart; a line of another form has no tag and is its own
// message, as in Bridge::messages().
struct LogEntry {
    std::string tag;  // empty for a line of the process
    std::string message;
};

// Flags for a bridge whose raw clients answer no pings, in tests of something else than the
// keep-alive: under the sanitizers such a test may outlast two ping intervals.
inline const std::vector<std::string> NO_PINGS{"--ping-interval", "0"};

struct BridgeOptions {
    DevGameServer::Options game{.answerJoinGame = true, .readIncoming = true, .log = false};
    bool startGameServer = true;      // false: the bridge dials a free port where nothing listens
    std::vector<std::string> args{};  // flags after --listen and --game-server
    testsupport::ProxyProcess::Environment env{};
    // Non-empty: the proxy is started as `/bin/sh -c SCRIPT PROXY FLAGS...`, so that the script
    // can change the process (a lower descriptor limit) before it runs `exec "$0" "$@"`.
    std::string shellScript{};
    // true: the bridge also gets `--admin-listen 127.0.0.1:APORT` on a free port (adminPort()),
    // and start() waits until that port listens too.
    bool admin = false;
    // Non-zero: the bridge listens on this port and start() does not move it to another; a port
    // that another bridge shares through --reuse-port already takes connections before this one
    // listens, so start() cannot tell when it does (wait for its start line).
    std::uint16_t listenPort = 0;
    // Non-null: the bridge dials this game server, which the caller owns and keeps until after the
    // bridge is gone (two bridges in front of one game server); `game` and `startGameServer` are
    // then not used, and restartGameServer() fails.
    DevGameServer* gameServer = nullptr;
    // true: start() makes a certificate and its key (see tlsFiles()) and the bridge serves wss://
    // with them (--tls-cert, --tls-key); open() connects over TLS, trusting that certificate.
    bool tls = false;
};

struct Session {
    std::unique_ptr<WsClient> ws = std::make_unique<WsClient>();
    std::size_t conn = 0;  // the number the game server gave the bridge's connection
};

class Bridge {
public:
    explicit Bridge(BridgeOptions options = {});
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Starts the game server and the bridge and waits until the bridge listens. A listen port
    // taken meanwhile by another test is replaced by a fresh one.
    transform::Error start();

    // The game server stops (every connection it had closes), and a fresh one listens on the
    // same port, numbering its connections from 0 again.
    transform::Error restartGameServer();

    std::uint16_t port() const { return port_; }
    std::uint16_t gamePort() const { return gamePort_; }
    std::uint16_t adminPort() const { return adminPort_; }  // 0 without BridgeOptions::admin
    DevGameServer& game() { return *gameServer_; }
    testsupport::ProxyProcess& process() { return *process_; }

    // Opens a WebSocket to the bridge and, with a game server, waits for the connection that the
    // bridge dials for it. The game server numbers connections in the order they arrive, so
    // sessions are opened one at a time.
    transform::Error open(Session& s, const WsClient::Headers& headers = {});
    // The same for a raw frame client (see RawWs::open); `conn` is set to the game server's
    // number for the bridge's connection.
    transform::Error open(testsupport::RawWs& client, std::size_t& conn);

    // For a client that a test connects itself: over TLS it trusts the bridge's certificate, as
    // open() does. Without BridgeOptions::tls nothing changes.
    void prepare(WsClient& ws) const;
    void prepare(testsupport::RawWs& client) const;

    // With BridgeOptions::tls, once started: the certificate and key the bridge was given, in a
    // directory of the Bridge's own that goes with it; null otherwise. A test may make others in
    // their place (makeSelfSignedCertificate into the same directory) and send SIGHUP; clients
    // prepared from then on trust the new certificate.
    const devserver::TlsFiles* tlsFiles() const { return tlsFiles_ ? &*tlsFiles_ : nullptr; }

    // "wss" with BridgeOptions::tls, else "ws": the scheme of the URL in the bridge's log line
    // for an accepted WebSocket.
    const char* scheme() const;

    // The messages of the log's lines so far (see logMessage); a line of another form is kept
    // whole, so that it still shows in a failure.
    std::vector<std::string> messages() const;
    // The same lines with their tags.
    std::vector<LogEntry> logEntries() const;
    // The index of the first message at or after `from` that contains `needle`, waiting for it.
    std::optional<std::size_t> waitForMessage(std::string_view needle, std::size_t from = 0,
                                              std::chrono::milliseconds timeout = WAIT);

private:
    // With BridgeOptions::tls, the certificate made for this bridge.
    transform::Error makeTlsFiles();

    BridgeOptions options_;
    std::unique_ptr<DevGameServer> game_;  // the bridge's own game server
    DevGameServer* gameServer_ = nullptr;  // the one it dials: its own or BridgeOptions::gameServer
    // Declared before the process, so that it goes only after the bridge has been stopped.
    devserver::TempDir tlsDir_;
    std::optional<devserver::TlsFiles> tlsFiles_;
    std::unique_ptr<testsupport::ProxyProcess> process_;
    std::uint16_t port_ = 0;
    std::uint16_t gamePort_ = 0;
    std::uint16_t adminPort_ = 0;
};

// Reads one message and compares it, whole, with `expected`; it must be binary.
::testing::AssertionResult receives(WsClient& ws, ByteView expected,
                                    std::chrono::milliseconds timeout = WAIT);

// Reads the bridge's close frame and checks its code; a message in its place is a failure.
::testing::AssertionResult closedWith(WsClient& ws, std::uint16_t code,
                                      std::chrono::milliseconds timeout = WAIT);

// The resident memory of process `pid` in KiB (VmRSS of /proc/PID/status); -1 when it cannot be
// read.
long residentKib(pid_t pid);

// `rounds` games opened one after another on `s` (see joinsAGame), each bounded, and all within
// 200 ms a round: a session keeps its pace while another peer stalls. Records the time taken as
// the test property other_session_round_trips_ms.
::testing::AssertionResult keepsItsPace(Bridge& bridge, Session& s, int rounds);

// A game's opening through the bridge: player info and join game reach the game server as their
// frames, and the room rules and the greeting come back. Needs a game server that answers.
::testing::AssertionResult joinsAGame(DevGameServer& game, Session& s, std::string_view name);

// A WebSocket upgrade request with `method`, Host 127.0.0.1, a fixed key, version 13 and no
// Origin, then `extraHeaderLines` ("Name: value", no line ends) as given: a header may repeat.
std::string upgradeRequest(std::string_view method,
                           const std::vector<std::string>& extraHeaderLines = {});

// The bridge's /metrics text (the Prometheus text exposition format, 0.0.4), read.
struct Metrics {
    // "name{labels}" -> value: the labels as label="value" joined by commas in the order of their
    // names, so that a test can spell a series without knowing the order the bridge writes;
    // "name" alone for a sample without labels.
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;  // family -> the type its # TYPE line declares
    // Every way the text breaks the format, one line each: a sample line that is neither
    // "name{...} value" nor "name value" (an optional timestamp after either), a family whose
    // samples come before its # HELP or # TYPE line, or not in one group, a series given twice.
    std::vector<std::string> malformed;

    std::optional<double> value(const std::string& series) const;
};
Metrics parseMetrics(std::string_view text);

// GET /metrics on 127.0.0.1:adminPort: status 200, Content-Type "text/plain; version=0.0.4"
// (a charset after it allowed), and text without a flaw (see Metrics::malformed); `out` holds it.
::testing::AssertionResult scrape(std::uint16_t adminPort, Metrics& out);

// A fresh bridge with a game server that answers join game, started for each test.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ok(bridge.start())); }

    Bridge bridge;
};

// For tests that run over both transports, each instantiated with
// INSTANTIATE_TEST_SUITE_P(, Suite, testsupport::bothTransports(), testsupport::transportName).
class OverTransport : public ::testing::TestWithParam<Transport> {
protected:
    // What BridgeOptions::tls is for this test.
    static bool tls() { return GetParam() == Transport::Tls; }
};

// BridgeTest over the test's transport.
class BridgeOverTransport : public OverTransport {
protected:
    void SetUp() override { ASSERT_TRUE(ok(bridge.start())); }

    Bridge bridge{{.tls = tls()}};
};

}  // namespace integration
