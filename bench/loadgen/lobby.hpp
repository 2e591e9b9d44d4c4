// The lobby: many sessions that each send one join-game request at a steady rate, the way players'
// browsers do, never batched; the fake game server answers each with one chat as soon as it reads
// it, in a write of its own. After a warm-up, a measured window: round trips sent and answered
// (they must be equal, each answer checked against its request), their latency, and what the
// process in the middle spent on each, in CPU and context switches, and on each session, in
// resident memory. The load tool's own CPU per round trip and how late its sends were against
// their schedule show whether it kept pace.
//
// The same load runs on every route: the bridge (ws:// and wss://), the byte relay (one loop and
// one per core), the Node bridge, and straight to the fake server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/loadgen/latency.hpp"
#include "bench/loadgen/proc_stats.hpp"
#include "bench/loadgen/rig.hpp"

namespace loadgen {

struct Lobby {
    std::size_t sessions = 0;    // up
    std::uint64_t sent = 0;      // requests due in the window
    std::uint64_t answered = 0;  // of those, answered and checked
    double windowSeconds = 0;
    LatencySummary roundTrip;
    LatencySummary lateness;                 // of the sends in the window against their schedule
    std::optional<double> bridgeCpuSeconds;  // over the window
    std::optional<ContextSwitches> bridgeSwitches;
    double ownCpuSeconds = 0;
    std::optional<long> rssBeforeKib;  // before any session
    std::optional<long> rssLoadedKib;  // at the window's end
    std::vector<std::string> problems;
};

// How one lobby run is laid out.
struct LobbyPlan {
    LobbySize size;
    unsigned cores = 0;  // of the process in the middle; 0: all of this process's
    unsigned loops = 0;  // the event loops of the relay or the bridge; 0: one per core it may use
    double warmUpSeconds = 0;
    double seconds = 0;  // the measured window
    // This process's own threads kept off the `cores` the process in the middle runs on.
    bool apart = false;
};

Lobby runLobby(Context& ctx, Route route, const LobbyPlan& plan);

// With the options' cores, warm-up and window.
Lobby runLobby(Context& ctx, Route route, LobbySize size, unsigned loops = 0);

}  // namespace loadgen
