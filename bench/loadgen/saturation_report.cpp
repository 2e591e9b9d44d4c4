#include "bench/loadgen/saturation_report.hpp"

#include "bench/loadgen/report.hpp"

namespace loadgen {
namespace {

std::string cell(const std::optional<double>& v, int decimals) {
    return v ? formatNumber(*v, decimals) : "-";
}

std::optional<double> perCore(const Climb& c) {
    const auto rate = c.highestRate();
    if (!rate) return std::nullopt;
    return *rate / c.cores;
}

const Climb* find(const std::vector<Climb>& climbs, const std::string& route, unsigned cores) {
    for (const Climb& c : climbs) {
        if (c.route == route && (cores == 0 || c.cores == cores)) return &c;
    }
    return nullptr;
}

std::optional<double> quotient(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b || *b == 0) return std::nullopt;
    return *a / *b;
}

void summary(std::ostream& out, const std::vector<Climb>& climbs) {
    std::vector<std::vector<std::string>> cells;
    for (const Climb& c : climbs) {
        const SaturationStep* top = c.highest ? &c.steps[*c.highest] : nullptr;
        cells.push_back({c.route, std::to_string(c.cores), cell(c.highestRate(), 0),
                         cell(perCore(c), 0), cell(c.cpuPerRoundTripAt(0.5), 1),
                         cell(c.cpuPerRoundTripAt(0.9), 1),
                         top ? formatNumber(top->run.roundTrip.p50, 1) : "-",
                         top ? formatNumber(top->run.roundTrip.p99, 1) : "-",
                         std::to_string(c.steps.size()), c.end});
    }
    printColumns(out,
                 {"saturation", "K", "highest held (rt/s)", "per core", "CPU/rt at 50 % (us)",
                  "at 90 % (us)", "p50 there (us)", "p99 there (us)", "runs", "ended by"},
                 cells);
}

void ratios(std::ostream& out, const std::vector<Climb>& climbs) {
    std::vector<std::vector<std::string>> cells;
    const Climb* node = find(climbs, "node", 0);
    for (const Climb& c : climbs) {
        if (c.route != "ws") continue;
        const Climb* relay = find(climbs, "relay", c.cores);
        const Climb* wss = find(climbs, "wss", c.cores);
        cells.push_back(
            {"ws", std::to_string(c.cores),
             cell(quotient(c.highestRate(), relay ? relay->highestRate() : std::nullopt), 3),
             cell(quotient(wss ? wss->highestRate() : std::nullopt, c.highestRate()), 3),
             cell(quotient(perCore(c), node ? perCore(*node) : std::nullopt), 3)});
    }
    if (cells.empty()) return;
    out << '\n';
    printColumns(out, {"ratios", "K", "ws/relay (rate)", "wss/ws (rate)", "ws/node (per core)"},
                 cells);
}

void steps(std::ostream& out, const std::vector<Climb>& climbs) {
    std::vector<std::vector<std::string>> cells;
    for (const Climb& c : climbs) {
        if (!cells.empty()) cells.emplace_back();
        std::size_t step = 0;
        bool again = false;  // the last run was retried: this is its second, under its number
        for (const SaturationStep& s : c.steps) {
            if (!again) ++step;
            again = s.retried;
            const Lobby& r = s.run;
            const bool measured = r.roundTrip.count > 0;
            const auto cpu = [&]() -> std::optional<double> {
                if (!r.bridgeCpuSeconds || r.sent == 0) return std::nullopt;
                return *r.bridgeCpuSeconds / static_cast<double>(r.sent) * 1e6;
            }();
            const auto busy = [&]() -> std::optional<double> {
                if (!r.bridgeCpuSeconds || r.windowSeconds <= 0) return std::nullopt;
                return *r.bridgeCpuSeconds / r.windowSeconds;
            }();
            // Shows whether this tool, not the process under test, was the limit.
            const auto own = [&]() -> std::optional<double> {
                if (r.windowSeconds <= 0 || r.sent == 0) return std::nullopt;
                return r.ownCpuSeconds / r.windowSeconds;
            }();
            cells.push_back({c.route + " K=" + std::to_string(c.cores), std::to_string(step),
                             formatNumber(s.offered, 0),
                             measured ? formatNumber(r.roundTrip.p50, 1) : "-",
                             measured ? formatNumber(r.roundTrip.p99, 1) : "-", cell(cpu, 1),
                             cell(busy, 2), cell(own, 2),
                             r.lateness.count > 0 ? formatNumber(r.lateness.p99, 1) : "-",
                             s.held ? "held" : s.retried ? "no, again" : "no"});
        }
    }
    out << '\n';
    printColumns(out,
                 {"saturation steps", "step", "offered (rt/s)", "p50 (us)", "p99 (us)",
                  "CPU/rt (us)", "cores busy", "loadgen cores busy", "sends late p99 (us)",
                  "held"},
                 cells);
}

}  // namespace

void printSaturation(std::ostream& out, const std::vector<Climb>& climbs,
                     const std::vector<std::string>& notes) {
    out << '\n';
    for (const std::string& note : notes) out << note << '\n';
    summary(out, climbs);
    ratios(out, climbs);
    steps(out, climbs);
    out << "CPU/rt: the process under test's CPU per round trip, at 50 % and 90 % of the highest "
           "rate held interpolated between the steps on either side; per core: the rate over K\n";
}

}  // namespace loadgen
