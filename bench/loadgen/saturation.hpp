// The saturation: the lobby's load (sessions that each send one join-game request at a steady
// pace, one frame per write, the fake game server answering each at once) offered at a rate
// raised step by step, each step a fresh run with a warm-up and a measured window, until a step
// is not held: its round trip p99 passes the bound, or a request goes unanswered, or anything
// else goes wrong. A step not held runs once more before it ends the climb: on a shared machine
// another guest's burst can cost one window its p99, and the climb is to find the process's
// limit, not the neighbours'. The step before is the highest rate held. The process under test runs on K
// cores (the bridge and the relay with K loops), this process on the others.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bench/loadgen/lobby.hpp"

namespace loadgen {

struct SaturationStep {
    double offered = 0;  // round trips a second, all sessions together
    Lobby run;
    bool held = false;
    std::string notHeld;  // why not, when not
    bool retried = false;  // not held, and run again at the same rate
};

struct Climb {
    std::string route;   // of SATURATION_ROUTES
    unsigned cores = 0;  // K
    std::size_t threads = 0;  // loadgen's, clients and fake game server
    std::vector<SaturationStep> steps;
    // The last step held; nothing when the first was not. Steps not held but retried lie among
    // the held ones.
    std::optional<std::size_t> highest;
    std::string end;  // what ended the climb

    std::optional<double> highestRate() const;
    // The knee: the last step held whose round trip p50 is under KNEE_P50_US, where requests
    // do not yet wait in the sockets; nothing when no held step is.
    static constexpr double KNEE_P50_US = 1000;
    std::optional<std::size_t> knee() const;
    std::optional<double> kneeRate() const;
    // The process under test's CPU per round trip (us) at `share` of the highest rate held,
    // interpolated linearly between the two held steps on either side of it; nothing below the
    // first step or without CPU figures.
    std::optional<double> cpuPerRoundTripAt(double share) const;
};

// One climb of `route` (Route::Bridge, BridgeTls, Relay or NodeBridge) on `cores` cores with
// `loops` loops; a line of progress per step on standard error.
Climb climb(Context& ctx, const std::string& name, Route route, unsigned cores, unsigned loops);

}  // namespace loadgen
