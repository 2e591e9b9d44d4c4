// The bridge's settings: where it listens, which game server it dials, and the WebSocket origins
// it accepts besides same-host ones. Defaults are the bridge's fixed endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proxy/admission/client_address.hpp"

namespace proxy {

inline constexpr const char* DEFAULT_LISTEN = ":8000";
inline constexpr const char* DEFAULT_GAME_SERVER = "127.0.0.1:3344";
inline constexpr const char* PROXY_VERSION = "0.1.0";
inline constexpr unsigned MAX_LOOPS = 1024;
// Far beyond what any descriptor limit holds, so that a count never overflows what is made of it.
inline constexpr unsigned long MAX_SESSION_COUNT = 100'000'000;
// Names of the TLS files among the service manager's credentials ($CREDENTIALS_DIRECTORY).
inline constexpr const char* TLS_CERT_CREDENTIAL = "tls-cert";
inline constexpr const char* TLS_KEY_CREDENTIAL = "tls-key";

struct HostPort {
    std::string host;  // empty: every local interface
    std::uint16_t port = 0;

    std::string text() const;  // "host:port", IPv6 hosts in brackets
};

// "HOST:PORT", ":PORT" or "[V6]:PORT"; the port must be a decimal number from 0 to 65535.
std::optional<HostPort> parseHostPort(const std::string& text);

// Why `origin` is not an Origin the bridge can ever match ("scheme://host[:port]", as a browser
// sends it), with a hint; empty when it is one.
std::string originProblem(const std::string& origin);

// A decimal count followed by "ms", "s", "m" or "h" ("25s", "500ms"), or "0".
std::optional<std::chrono::milliseconds> parseDuration(const std::string& text);

// A name that goes into a URL's query and a JSON string as it is: 1 to 64 of [A-Za-z0-9._-].
bool validInstanceName(const std::string& name);

// Below the 60-second idle cut of nginx and of common cloud load balancers.
inline constexpr std::chrono::seconds DEFAULT_PING_INTERVAL{25};
// How long a peer may take nothing while bytes wait for it before its session ends: a minute, as
// a common reverse proxy's send timeout, long enough for a phone between cells or a game server
// busy for seconds, short enough that a stalled peer does not hold its session's buffers for long.
inline constexpr std::chrono::seconds DEFAULT_STALL_TIMEOUT{60};

struct Settings {
    HostPort listen;
    HostPort gameServer;
    std::vector<std::string> allowedOrigins;
    std::chrono::milliseconds pingInterval = DEFAULT_PING_INTERVAL;  // zero: no pings
    std::optional<HostPort> adminListen;  // health and metrics; none by default
    std::chrono::milliseconds drainTimeout{0};  // zero: a stop closes every session at once
    std::chrono::milliseconds stallTimeout = DEFAULT_STALL_TIMEOUT;  // zero: stalls never end one
    // How long a resumable session whose client's connection was lost is held; zero: never.
    std::chrono::milliseconds resumeWindow{30'000};
    std::string instance;  // --instance; empty: none
    bool reusePort = false;
    std::optional<unsigned long> maxSessions;  // none: what the descriptor limit allows
    unsigned long maxSessionsPerAddress = 0;   // zero: no limit
    unsigned long clientRate = 0;  // messages a second per session, bursts of twice it; zero: none
    std::optional<unsigned> loops;  // event loops; none: one per core the process may use
    std::vector<Cidr> trustedProxies;
    bool proxyProtocol = false;  // a trusted proxy's connection may start with a PROXY header
    unsigned gameServerProxyProtocol = 0;  // 1 or 2: the PROXY header written to the game server
    // Both set: clients are served over TLS (wss://) with this PEM certificate chain and key.
    std::string tlsCertificate;
    std::string tlsKey;
    bool jsonLog = false;  // --log-format json
    bool check = false;    // --check: the settings are checked, nothing is served
    std::string handOverCommand;  // --hand-over-command FILE; empty: none
    // The flags as given, for the start line.
    std::string pingIntervalText = "25s";
    std::string drainTimeoutText = "0s";
    std::string stallTimeoutText = "60s";
    std::string resumeWindowText = "30s";
    std::vector<std::string> trustedProxyTexts;
};

// The name the process was started under, without its directory ("proxy" in the build,
// "halvane-bridge" once installed): it heads the help and every line about a bad flag.
std::string programName(const char* argv0);

// Outcome of the command line: settings to run with, or an exit status with what to print.
struct SettingsResult {
    std::optional<Settings> settings;
    int exitStatus = 0;
    std::string output;  // for stdout on status 0 (help, version), for stderr otherwise
};

// Flags: --listen HOST:PORT, --game-server HOST:PORT, --allowed-origin ORIGIN (repeatable),
// --ping-interval DURATION, --admin-listen HOST:PORT, --drain-timeout DURATION,
// --stall-timeout DURATION, --resume-window DURATION, --instance NAME, --reuse-port,
// --max-sessions N, --max-sessions-per-ip N, --client-rate N, --loops N,
// --trusted-proxy CIDR (repeatable),
// --tls-cert FILE and --tls-key FILE (together or neither), --log-format text|json, --check,
// --hand-over-command FILE, --proxy-protocol, --game-server-proxy-protocol v1|v2,
// --help, --version. `allowedOriginsEnv` is the comma-separated ALLOWED_ORIGINS, merged after the
// flags. Without TLS flags, a `credentialsDirectory` (the service manager's
// $CREDENTIALS_DIRECTORY) that holds both TLS credentials serves TLS with them. A malformed flag,
// address or origin gives exit status 2 and a one-line error.
SettingsResult parseSettings(int argc, const char* const* argv, const char* allowedOriginsEnv,
                             const char* credentialsDirectory = nullptr);

}  // namespace proxy
