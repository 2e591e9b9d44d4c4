// The command line of the load tool. Every workload is bounded twice: by its counts and by
// `seconds`, past which it stops and counts as failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace loadgen {

inline constexpr const char* WORKLOADS[] = {"c2s", "s2c", "rtt", "idle", "capacity"};
// Run only when named: not part of `all`, and after the others.
inline constexpr const char* LONG_WORKLOADS[] = {"soak"};

// The only version the clients of the wss route offer.
enum class TlsVersion { Tls12, Tls13 };

struct Options {
    std::vector<std::string> workloads;  // in the order above, `all` expanded
    bool direct = false;                 // also run c2s, s2c and rtt without the bridge
    bool tls = false;                    // also run the five through the bridge serving wss://
    TlsVersion tlsVersion = TlsVersion::Tls13;  // what the wss clients offer
    std::string bridgePath;              // empty: `proxy` beside this executable
    std::string bridgeLog;               // empty: a temporary file, kept only after a failure
    std::size_t threads = 0;
    std::size_t sessions = 100;        // c2s, s2c
    std::uint64_t messages = 20000;    // per session, c2s and s2c
    std::uint64_t roundTrips = 20000;  // rtt, in all
    std::size_t rttConnections = 1;
    std::size_t idleSessions = 1000;
    std::size_t capacitySessions = 9900;
    std::size_t connectsInFlight = 200;
    double holdSeconds = 2;
    double soakSeconds = 300;        // the soak's length, bounded by this rather than `seconds`
    std::size_t soakSessions = 200;  // the soak's population
    unsigned bridgeCores = 0;  // cores the bridge may use in c2s, s2c and rtt; 0: all
    unsigned memoryCores = 2;  // cores the bridge may use in idle and capacity; 0: all
    double seconds = 60;  // limit of each workload on each route
    bool quick = false;
};

struct OptionsResult {
    std::optional<Options> options;
    int exitStatus = 0;
    std::string output;  // for stdout on status 0 (help), for stderr otherwise
};

OptionsResult parseOptions(int argc, const char* const* argv);

}  // namespace loadgen
