// The workloads. Each runs on a rig of its own (rig.hpp), bounded by its counts and by
// options.seconds, and returns its figures with every problem it saw: a run with problems has
// lost, duplicated or reordered something, or did not finish in time.
//
//   c2s       every session sends M join-game messages as fast as back-pressure allows; the fake
//             server checks each connection's sequence. Rate = messages / (last arrival - start).
//   s2c       the fake server sends every session M chat frames; the clients check them.
//   c2s16, s2c16  the same with 16 frames in each write, not a buffer full: the bridge's cost
//             per message when bursts are short
//   rtt       closed loop: one join-game out, its chat answer back, K times over a few sessions.
//   idle      N sessions opened and held: the bridge's resident memory before and while.
//   capacity  many sessions opened at a bounded pace and held, then one round trip on each.
//   held      N sessions that can resume (the resume subprotocol), one round trip on each, then
//             every connection cut without a close frame, so that the bridge holds them all:
//             its resident memory per session live and held, beside that of N plain sessions
//             opened alike on a bridge of their own.
//
// Every workload runs through the bridge serving ws:// (Route::Bridge) or wss://
// (Route::BridgeTls); c2s, s2c and rtt also straight to the fake game server (Route::Direct).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/loadgen/latency.hpp"
#include "bench/loadgen/rig.hpp"

namespace loadgen {

struct Throughput {
    std::uint64_t messages = 0;  // delivered and checked
    double wallSeconds = 0;
    std::optional<double> bridgeCpuSeconds;
    double ownCpuSeconds = 0;
    std::vector<std::string> problems;

    double perSecond() const {
        return wallSeconds > 0 ? static_cast<double>(messages) / wallSeconds : 0;
    }
};

struct RoundTrip {
    LatencySummary latency;
    double wallSeconds = 0;
    std::optional<double> bridgeCpuSeconds;
    double ownCpuSeconds = 0;
    std::vector<std::string> problems;
};

struct Idle {
    std::size_t sessions = 0;  // up while held
    std::optional<long> rssBeforeKib;
    std::optional<long> rssHeldKib;
    std::optional<long> hwmKib;
    std::vector<std::string> problems;
};

struct Capacity {
    std::size_t wanted = 0;
    std::size_t up = 0;
    std::size_t answered = 0;
    double openSeconds = 0;
    std::optional<double> openBridgeCpuSeconds;  // while opening: connects, handshakes, upgrades
    double openOwnCpuSeconds = 0;
    LatencySummary latency;
    std::optional<long> rssBeforeKib;
    std::optional<long> rssHeldKib;
    std::optional<long> hwmKib;
    std::optional<std::size_t> descriptors;
    std::vector<std::string> problems;
};

struct Held {
    std::size_t opened = 0;    // sessions up, each with its round trip, on either bridge
    std::size_t sessions = 0;  // held once cut: their game-server connections still open
    std::optional<long> plainBeforeKib;
    std::optional<long> plainLiveKib;
    std::optional<long> rssBeforeKib;
    std::optional<long> rssLiveKib;
    std::optional<long> rssHeldKib;
    std::optional<long> hwmKib;
    std::vector<std::string> problems;
};

// Opens n sessions and waits until the game server has all of them; false, with the reason in
// `problems`, when some did not come up.
class Fleet;
bool openAll(Context& ctx, Fleet& fleet, Rig& rig, std::size_t n, Clock::time_point deadline,
             std::vector<std::string>& problems);

// `perWrite` frames in each write, at the clients (c2s) or at the fake server (s2c); 0: as many
// as fill a large buffer.
Throughput runC2s(Context& ctx, Route route, std::uint64_t perWrite = 0);
Throughput runS2c(Context& ctx, Route route, std::uint64_t perWrite = 0);
RoundTrip runRtt(Context& ctx, Route route);
Idle runIdle(Context& ctx, Route route);
Capacity runCapacity(Context& ctx, Route route);
Held runHeld(Context& ctx, Route route);

}  // namespace loadgen
