// The command line of the load tool. Every workload is bounded twice: by its counts and by
// `seconds`, past which it stops and counts as failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loadgen {

inline constexpr const char* WORKLOADS[] = {"c2s",   "s2c",        "c2s16",     "s2c16",
                                            "rtt",   "idle",       "capacity",  "held",
                                            "lobby", "saturation", "handshakes"};
// Run only when named: not part of `all`, and after the others.
inline constexpr const char* LONG_WORKLOADS[] = {"soak"};

// The only version the clients of the wss route offer.
enum class TlsVersion { Tls12, Tls13 };

// The lobby's routes, in the order they run and stand in its table.
inline constexpr const char* LOBBY_ROUTES[] = {"ws",        "ws-1", "wss",  "relay-1",
                                               "relay-all", "node", "direct"};

// The saturation's routes, in the order they run: the bridge over ws:// and wss:// on K loops,
// the relay on K threads, the Node bridge (one thread, so one core whatever K is).
inline constexpr const char* SATURATION_ROUTES[] = {"ws", "relay", "wss", "node"};

// One population of the lobby: so many sessions, each sending so many requests a second.
struct LobbySize {
    std::size_t sessions = 0;
    double rate = 0;
};

struct Options {
    std::vector<std::string> workloads;  // in the order above, `all` expanded
    bool direct = false;                 // also run c2s, s2c, c2s16, s2c16, rtt without the bridge
    bool tls = false;                    // also run the five through the bridge serving wss://
    TlsVersion tlsVersion = TlsVersion::Tls13;  // what the wss clients offer
    std::string bridgePath;              // empty: `proxy` beside this executable
    std::string bridgeLog;               // empty: a temporary file, kept only after a failure
    std::size_t threads = 0;
    bool threadsGiven = false;         // --threads named: the saturation then keeps to it too
    std::size_t sessions = 100;        // c2s, s2c
    std::uint64_t messages = 20000;    // per session, c2s and s2c
    std::uint64_t roundTrips = 20000;  // rtt, in all
    std::size_t rttConnections = 1;
    std::size_t idleSessions = 1000;
    std::size_t capacitySessions = 9900;
    std::size_t heldSessions = 2000;  // held, and as many plain ones beside them
    std::size_t connectsInFlight = 200;
    double holdSeconds = 2;
    double soakSeconds = 300;        // the soak's length, bounded by this rather than `seconds`
    std::size_t soakSessions = 200;  // the soak's population
    unsigned bridgeCores = 0;  // cores the bridge may use in c2s, s2c and rtt; 0: all
    unsigned memoryCores = 2;  // cores the bridge may use in idle, capacity and held; 0: all
    double seconds = 60;  // limit of each workload on each route
    bool quick = false;

    std::vector<LobbySize> lobbySizes = {{2000, 5}};  // each run on every lobby route
    double lobbyWarmUpSeconds = 2;
    double lobbySeconds = 15;              // the measured window
    std::vector<std::string> lobbyRoutes;  // of LOBBY_ROUTES, in their order
    unsigned lobbyCores = 0;    // cores the bridge, the relay and the Node bridge may use; 0: all
    std::string node = "node";  // the Node route's executable, looked up on PATH
    std::string nodeBridgeDir;  // bench/node-bridge

    // The saturation: the lobby's load raised step by step until it is no longer held.
    std::vector<unsigned> saturationCores = {2, 4};  // K: each route runs on each
    std::size_t saturationSessions = 2000;
    double saturationStartPerCore = 4000;  // round trips a second of the first step, per core of K
    double saturationGrowth = 0.2;         // each step offers this much more than the last
    double saturationStepSeconds = 10;     // each step's measured window
    double saturationWarmUpSeconds = 1;    // before each step's window
    double saturationP99Ms = 50;           // a step whose round trip p99 passes this is not held
    std::size_t saturationMaxSteps = 30;
    bool saturationRetries = true;  // a step not held runs once more before it ends the climb
    std::vector<std::string> saturationRoutes;  // of SATURATION_ROUTES, in their order

    // TLS handshakes per core-second, the bridge beside nginx (run with --tls only).
    unsigned handshakeCores = 2;  // K of both servers
    double handshakeWarmUpSeconds = 1;
    double handshakeSeconds = 5;       // the measured window
    std::size_t handshakeClients = 0;  // client threads; 0: four per core left to them
    std::string nginx;                 // empty: /usr/sbin/nginx, else the first on PATH

    bool lobbyRuns(const std::string& route) const;
    bool saturationRuns(const std::string& route) const;
    // Whether any run needs the certificate of the wss route.
    bool needsTls() const;
};

struct OptionsResult {
    std::optional<Options> options;
    int exitStatus = 0;
    std::string output;  // for stdout on status 0 (help), for stderr otherwise
};

OptionsResult parseOptions(int argc, const char* const* argv);

}  // namespace loadgen
