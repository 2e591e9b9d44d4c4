/*
 * Turns the lobby's rows into text cells and prints them as one table, with five ratio columns
 * worked out at print time from values in the same row. Each ratio finds its two values by route
 * name, so the order of LOBBY_ROUTES governs the lookups as well as the value columns. Notes come
 * out before the table and a legend after it.
 */
#include "bench/loadgen/lobby_report.hpp"

#include <algorithm>

#include "bench/loadgen/report.hpp"

namespace loadgen {
namespace {

// A name that is not in LOBBY_ROUTES gives LOBBY_ROUTE_COUNT, one past the end of
// LobbyRow::values, so callers must pass names from that list.
std::size_t columnOf(const char* route) {
    return static_cast<std::size_t>(
        std::find_if(std::begin(LOBBY_ROUTES), std::end(LOBBY_ROUTES),
                     [route](const char* r) { return std::string(r) == route; }) -
        std::begin(LOBBY_ROUTES));
}

std::string cell(const std::optional<double>& v, int decimals) {
    return v ? formatNumber(*v, decimals) : "-";
}

std::string quotient(const LobbyRow& r, const char* route, const char* over) {
    const auto& a = r.values[columnOf(route)];
    const auto& b = r.values[columnOf(over)];
    // The dash stands for a row without ratios, a route with no value and a zero divisor alike.
    if (!r.ratio || !a || !b || *b == 0) return "-";
    const double q = *a / *b;
    // 50 over 40 is 1.25 and gets three decimals; 500 over 40 is 12.5 and gets one.
    return formatNumber(q, q < 10 ? 3 : 1);
}

}  // namespace

void printLobbyTable(std::ostream& out, const std::vector<LobbyRow>& rows, unsigned relayLoops,
                     const std::vector<std::string>& notes) {
    // Two leading titles, one per route, then one per quotient below: a new route or ratio needs
    // its title at the matching place.
    std::vector<std::string> titles = {
        "lobby",        "figure",
        "bridge ws",    "bridge ws 1 loop",
        "bridge wss",   "relay 1 loop",
        "relay " + std::to_string(relayLoops) + " loops",
        "node",         "direct",
        "ws/relay-1",   "ws/node",
        "ws/direct",    "ws-1/relay-1",
        "ws-1/node"};
    std::vector<std::vector<std::string>> cells;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Compared with the row just before, so the rows of one population must come in together.
        const LobbyRow& r = rows[i];
        // A blank line between populations.
        if (i > 0 && r.population != rows[i - 1].population) cells.emplace_back();
        std::vector<std::string> line = {r.population, r.figure};
        for (const auto& v : r.values) line.push_back(cell(v, r.decimals));
        line.push_back(quotient(r, "ws", "relay-1"));
        line.push_back(quotient(r, "ws", "node"));
        line.push_back(quotient(r, "ws", "direct"));
        line.push_back(quotient(r, "ws-1", "relay-1"));
        line.push_back(quotient(r, "ws-1", "node"));
        cells.push_back(std::move(line));
    }
    out << '\n';
    for (const std::string& note : notes) out << note << '\n';
    printColumns(out, titles, cells);
    out << "bridge figures in the relay and node columns are the relay's and the Node bridge's; "
           "loadgen's include the fake game server\n"
           "ws/...: the bridge's figure over ws:// against that route's; for a latency, CPU or "
           "memory, how many times theirs; ws-1/...: the same for the bridge on one loop\n";
}

}  // namespace loadgen
