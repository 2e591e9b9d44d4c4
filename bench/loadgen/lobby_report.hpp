// The lobby's own table, printed under the main one: a row per figure and population, a column
// per route (in LOBBY_ROUTES order; "-" where a route did not run), and the ratios of the
// bridge's figure over ws:// to the relay's on one loop, to the Node bridge's and to direct's,
// and of the bridge's on one loop (--loops 1) to the relay's on one loop and the Node bridge's.
// Figures named for the bridge are, in the relay and Node columns, those of the process that
// stands in its place.
#pragma once

#include <array>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/loadgen/options.hpp"

namespace loadgen {

inline constexpr std::size_t LOBBY_ROUTE_COUNT = std::size(LOBBY_ROUTES);

struct LobbyRow {
    std::string population;  // "2,000 x 5/s"
    std::string figure;
    std::array<std::optional<double>, LOBBY_ROUTE_COUNT> values;
    int decimals = 0;
    bool ratio = true;  // false where a ratio means nothing (counts, the load tool's own figures)
};

// `relayLoops`: how many loops the relay-all column's relay ran.
void printLobbyTable(std::ostream& out, const std::vector<LobbyRow>& rows, unsigned relayLoops,
                     const std::vector<std::string>& notes);

}  // namespace loadgen
