/*
 * Turns up to two handshake runs into text: the notes first, then one table comparing them. Each
 * figure is a small function applied to both runs, so a run that is absent, failed or lacks that
 * figure gets a dash in its own column and leaves the other's value standing. Rows gather in
 * memory and are printed together at the end.
 */
#include "bench/loadgen/handshake_report.hpp"

#include "bench/loadgen/report.hpp"

namespace loadgen {

void printHandshakes(std::ostream& out, const std::optional<Handshakes>& bridge,
                     const std::optional<Handshakes>& nginx,
                     const std::vector<std::string>& notes) {
    out << '\n';
    for (const std::string& note : notes) out << note << '\n';
    // With neither run present the notes still stand, without a table.
    if (!bridge && !nginx) return;
    std::vector<std::vector<std::string>> cells;
    const auto row = [&](const char* figure, int decimals, bool ratio, auto of) {
        // A failed run's figures would read as results.
        const auto value = [&](const std::optional<Handshakes>& h) -> std::optional<double> {
            if (!h || !h->problems.empty()) return std::nullopt;
            return of(*h);
        };
        const auto b = value(bridge);
        const auto n = value(nginx);
        const auto text = [&](const std::optional<double>& v, int d) {
            return v ? formatNumber(*v, d) : std::string("-");
        };
        // The ratio divides the raw values, not their formatted text, and needs both, with a
        // divisor other than zero.
        cells.push_back({figure, "", text(b, decimals), text(n, decimals),
                         ratio && b && n && *n != 0 ? formatNumber(*b / *n, 2) : "-"});
    };
    row("client threads", 0, false, [](const Handshakes& h) -> std::optional<double> {
        return static_cast<double>(h.clients);
    });
    row("server processes", 0, false, [](const Handshakes& h) -> std::optional<double> {
        return static_cast<double>(h.serverProcesses);
    });
    row("handshakes in the window", 0, false, [](const Handshakes& h) -> std::optional<double> {
        return static_cast<double>(h.completed);
    });
    row("handshakes/s", 0, true, [](const Handshakes& h) { return h.perSecond(); });
    row("server CPU (cores busy)", 2, true, [](const Handshakes& h) -> std::optional<double> {
        // 15 CPU-seconds over a 10 s window is 1.5 cores busy.
        if (!h.serverCpuSeconds || h.windowSeconds <= 0) return std::nullopt;
        return *h.serverCpuSeconds / h.windowSeconds;
    });
    row("handshakes per server CPU-second", 0, true,
        [](const Handshakes& h) { return h.perCpuSecond(); });
    row("server CPU per handshake (us)", 1, true, [](const Handshakes& h) -> std::optional<double> {
        const auto per = h.perCpuSecond();
        if (!per) return std::nullopt;
        // 4000 handshakes per CPU-second gives 250 us each. The rate is not zero here: measure()
        // records a problem when nothing completed, and value() drops such a run first.
        return 1e6 / *per;
    });
    // Shows whether the clients, not the server, were the limit.
    row("loadgen CPU (cores busy)", 2, false, [](const Handshakes& h) -> std::optional<double> {
        if (h.windowSeconds <= 0) return std::nullopt;
        return h.ownCpuSeconds / h.windowSeconds;
    });
    printColumns(out, {"handshakes", "", "bridge", "nginx", "bridge/nginx"}, cells);
}

}  // namespace loadgen
