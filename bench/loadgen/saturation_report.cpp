/*
 * Prints the finished climbs as three blocks: a summary line for each climb, ratios between
 * routes, and a line for every run. A figure that could not be had travels as an empty optional
 * through perCore() and quotient(); cell() shows it as a dash, while ratios() leaves it out. A
 * climb that held nothing therefore still gets its summary line.
 */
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
    // Highest rate over K: 11,520 round trips/s on 2 cores are 5,760 per core.
    return *rate / c.cores;
}

// cores of 0 matches any K, and the first match wins. The pointer leads into climbs, so it is good
// only while that vector is left unchanged.
const Climb* find(const std::vector<Climb>& climbs, const std::string& route, unsigned cores) {
    for (const Climb& c : climbs) {
        if (c.route == route && (cores == 0 || c.cores == cores)) return &c;
    }
    return nullptr;
}

std::optional<double> quotient(const std::optional<double>& a, const std::optional<double>& b) {
    // A zero divisor counts as a missing figure, so no infinity reaches the table.
    if (!a || !b || *b == 0) return std::nullopt;
    return *a / *b;
}

void summary(std::ostream& out, const std::vector<Climb>& climbs) {
    std::vector<std::vector<std::string>> cells;
    for (const Climb& c : climbs) {
        // Null when no step was held; the p50 and p99 cells test it before reading the run.
        const SaturationStep* top = c.highest ? &c.steps[*c.highest] : nullptr;
        const auto knee = c.knee();
        // The cells must stay in the order of the titles below. The runs column counts retries
        // too, so it can be higher than the last step number in the steps table.
        cells.push_back({c.route, std::to_string(c.cores), cell(c.highestRate(), 0),
                         cell(perCore(c), 0), top ? formatNumber(top->run.roundTrip.p50, 1) : "-",
                         top ? formatNumber(top->run.roundTrip.p99, 1) : "-", cell(c.kneeRate(), 0),
                         knee ? formatNumber(c.steps[*knee].run.roundTrip.p50, 1) : "-",
                         cell(c.cpuPerRoundTripAt(0.5), 1), cell(c.cpuPerRoundTripAt(0.9), 1),
                         std::to_string(c.threads), std::to_string(c.steps.size()), c.end});
    }
    printColumns(out,
                 {"saturation", "K", "highest held (rt/s)", "per core", "p50 there (us)",
                  "p99 there (us)", "knee (rt/s)", "p50 at knee (us)", "CPU/rt at 50 % (us)",
                  "at 90 % (us)", "loadgen threads", "runs", "ended by"},
                 cells);
}

// A line per K with whatever of its ratios the routes that ran allow.
void ratios(std::ostream& out, const std::vector<Climb>& climbs) {
    // The Node bridge uses one core whatever K is, so its first climb is set against the ws climb
    // of every K.
    const Climb* node = find(climbs, "node", 0);
    for (const Climb& c : climbs) {
        // The ws climb is the base of each line: a K without one prints no ratios, even if other
        // routes ran on it.
        if (c.route != "ws") continue;
        std::vector<std::string> parts;
        const auto add = [&parts](const std::string& what, const std::optional<double>& v) {
            if (v) parts.push_back(what + " " + formatNumber(*v, 2));
        };
        // Matched on the same K, so both sides had equal cores: 12,000 held by the bridge against
        // 16,000 by the relay prints 0.75.
        if (const Climb* relay = find(climbs, "relay", c.cores)) {
            add("bridge/relay, highest held", quotient(c.highestRate(), relay->highestRate()));
            add("at the knee", quotient(c.kneeRate(), relay->kneeRate()));
        }
        if (node != nullptr) {
            add("bridge per core / Node per core", quotient(perCore(c), perCore(*node)));
        }
        if (const Climb* wss = find(climbs, "wss", c.cores)) {
            // The ws rate is the divisor here, unlike in the ratios above, so a value under 1 is
            // the share of the rate left with TLS.
            add("wss/ws, highest held", quotient(wss->highestRate(), c.highestRate()));
        }
        if (parts.empty()) continue;
        std::string line = "K=" + std::to_string(c.cores) + ": ";
        for (std::size_t i = 0; i < parts.size(); ++i) line += (i > 0 ? "; " : "") + parts[i];
        out << line << '\n';
    }
}

void steps(std::ostream& out, const std::vector<Climb>& climbs) {
    std::vector<std::vector<std::string>> cells;
    for (const Climb& c : climbs) {
        // The empty row prints as a blank line between climbs; the check keeps one from standing
        // above the first.
        if (!cells.empty()) cells.emplace_back();
        std::size_t step = 0;
        bool again = false;  // the last run was retried: this is its second, under its number
        for (const SaturationStep& s : c.steps) {
            // A retry keeps the number of the run it repeats: held, not held and retried, held,
            // held are numbered 1, 2, 2, 3.
            if (!again) ++step;
            again = s.retried;
            const Lobby& r = s.run;
            const bool measured = r.roundTrip.count > 0;
            // The same formula as cpuPerRoundTrip() in saturation.cpp, which is local to that
            // file; change both together or this column and the summary's CPU figures will
            // disagree.
            const auto cpu = [&]() -> std::optional<double> {
                if (!r.bridgeCpuSeconds || r.sent == 0) return std::nullopt;
                return *r.bridgeCpuSeconds / static_cast<double>(r.sent) * 1e6;
            }();
            const auto busy = [&]() -> std::optional<double> {
                if (!r.bridgeCpuSeconds || r.windowSeconds <= 0) return std::nullopt;
                // CPU seconds per second of window, so 15 CPU seconds in a 10 second window read
                // as 1.5 cores busy.
                return *r.bridgeCpuSeconds / r.windowSeconds;
            }();
            // Shows whether this tool, not the process under test, was the limit.
            const auto own = [&]() -> std::optional<double> {
                // ownCpuSeconds is tested by way of sent: a run that sent nothing shows a dash
                // instead of a load figure.
                if (r.windowSeconds <= 0 || r.sent == 0) return std::nullopt;
                return r.ownCpuSeconds / r.windowSeconds;
            }();
            // In the last cell "no, again" marks a run whose retry is the next line, and a plain
            // "no" the run that ended the climb.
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
    // The legend spells out values set elsewhere: 50 % and 90 % are the shares summary() asks for,
    // and 1 ms is Climb::KNEE_P50_US. Changing either means changing this text.
    out << "CPU/rt: the process under test's CPU per round trip, at 50 % and 90 % of the highest "
           "rate held interpolated between the steps on either side; per core: the rate over K; "
           "knee: the last step held with p50 under 1 ms\n";
}

}  // namespace loadgen
