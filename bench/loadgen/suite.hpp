// Runs the workloads the options select, each through the bridge serving ws:// and, where the
// options ask for them, through the bridge serving wss:// and along the direct route (c2s, s2c,
// c2s16, s2c16 and rtt have one); the lobby on each of its routes (lobby.hpp); the saturation's
// climbs (saturation.hpp); the handshakes on the bridge and on nginx. Writes a progress line per
// run to standard error and turns the results into the tables' rows, every route's value
// of a figure in one row.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "bench/loadgen/handshakes.hpp"
#include "bench/loadgen/lobby_report.hpp"
#include "bench/loadgen/report.hpp"
#include "bench/loadgen/rig.hpp"
#include "bench/loadgen/saturation.hpp"

namespace loadgen {

struct SuiteResult {
    std::vector<Row> rows;
    std::vector<std::string> failures;  // "WORKLOAD ROUTE: problem"
    std::vector<std::string> notes;     // for the table's header: what TLS settled on
    std::vector<LobbyRow> lobbyRows;
    std::vector<std::string> lobbyNotes;  // what the lobby ran, and the routes it skipped and why
    unsigned relayLoops = 0;              // of its relay-all route
    std::vector<Climb> climbs;            // the saturation's, a route and K each
    std::vector<std::string> saturationNotes;
    std::optional<Handshakes> bridgeHandshakes;
    std::optional<Handshakes> nginxHandshakes;  // nothing when nginx was not found
    std::vector<std::string> handshakeNotes;
};

SuiteResult runSuite(Context& ctx);

// How many runs (workload x route) the options select.
std::size_t runCount(const Options& o);

// The longest the selected runs may take together, teardowns included: the watchdog's limit.
std::chrono::seconds runLimit(const Options& o);

}  // namespace loadgen
