// The soak: for soakSeconds, a steady population of soakSessions sessions through one bridge,
// each a random mix of exchanges (soak_session.hpp) that closes after a random number of them
// and is replaced at once by a new one, so that sessions open and close for the whole run.
//
// It fails on any error of a client, of the fake game server or of the bridge's ending, when a
// count of one side differs from the other's (sessions opened and closed, messages sent and
// received each way), and when the bridge's resident memory at the end of the steady load has
// grown past SOAK_RSS_SLACK_KIB over what it was once the load had warmed up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/loadgen/latency.hpp"
#include "bench/loadgen/rig.hpp"

namespace loadgen {

// Growth of the bridge's resident memory between the warmed-up start and the end that is still
// taken for noise: its allocator's free lists and the sessions' buffers come and go by some MiB.
inline constexpr long SOAK_RSS_SLACK_KIB = 8 * 1024;

struct Soak {
    double seconds = 0;                 // of steady load
    std::size_t population = 0;         // sessions kept open at once
    std::uint64_t opened = 0;           // sessions
    std::uint64_t closed = 0;           // sessions, by the closing handshake
    std::size_t serverConnections = 0;  // dialled by the bridge, as the game server saw them
    std::size_t serverConnectionsEnded = 0;
    std::uint64_t joinsSent = 0;      // client to server, by the clients
    std::uint64_t joinsReceived = 0;  // client to server, by the game server
    std::uint64_t chatsSent = 0;      // server to client, by the game server
    std::uint64_t chatsReceived = 0;  // server to client, by the clients, checked
    std::uint64_t roundTrips = 0;
    LatencySummary roundTrip;         // of a uniform sample
    std::size_t errors = 0;           // every problem, counted
    std::optional<long> rssIdleKib;   // before the first session
    std::optional<long> rssStartKib;  // once the load has warmed up
    std::optional<long> rssEndKib;    // the last sample of the steady load
    std::optional<long> rssAfterKib;  // once every session has closed
    std::optional<long> hwmKib;       // the peak, over the bridge's whole life
    std::vector<std::string> problems;
};

Soak runSoak(Context& ctx);

}  // namespace loadgen
