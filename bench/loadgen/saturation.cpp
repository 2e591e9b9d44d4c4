/*
 * Finds the highest rate a route holds. climb() runs the lobby at one rate, has whyNotHeld() judge
 * the result, and then raises the rate, repeats it or ends. The Climb methods afterwards work from
 * the recorded steps alone, and rely on climb() having appended them in the order run, with a
 * retry directly after the run it repeats.
 */
#include "bench/loadgen/saturation.hpp"

#include <iostream>

#include "bench/loadgen/report.hpp"

namespace loadgen {
namespace {

std::optional<double> cpuPerRoundTrip(const Lobby& r) {
    if (!r.bridgeCpuSeconds || r.sent == 0) return std::nullopt;
    // Seconds to microseconds: 3 CPU seconds over 40,000 requests are 75 us each.
    return *r.bridgeCpuSeconds / static_cast<double>(r.sent) * 1e6;
}

// Empty when the step was held.
std::string whyNotHeld(const Lobby& r, double p99BoundMs) {
    if (!r.problems.empty()) return r.problems.front();
    // Tested before the answers are compared, since 0 answered of 0 sent would count as complete.
    if (r.sent == 0) return "nothing sent";
    if (r.answered != r.sent) return "unanswered requests";
    // The percentile is in microseconds and the bound in milliseconds: with a bound of 50, a p99
    // of exactly 50,000 us is still held.
    if (r.roundTrip.p99 > p99BoundMs * 1000) {
        return "p99 " + formatNumber(r.roundTrip.p99 / 1000, 1) + " ms > " +
               formatNumber(p99BoundMs, p99BoundMs < 10 ? 1 : 0) + " ms";
    }
    return {};
}

}  // namespace

std::optional<double> Climb::highestRate() const {
    if (!highest) return std::nullopt;
    return steps[*highest].offered;
}

std::optional<std::size_t> Climb::knee() const {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const SaturationStep& s = steps[i];
        // The scan goes on past a held step that is too slow, so a later one under the limit still
        // becomes the knee. The count check keeps a run without round trips from qualifying.
        if (s.held && s.run.roundTrip.count > 0 && s.run.roundTrip.p50 < KNEE_P50_US) last = i;
    }
    return last;
}

std::optional<double> Climb::kneeRate() const {
    const auto k = knee();
    if (!k) return std::nullopt;
    return steps[*k].offered;
}

// With held steps at 8,000, 9,600 and 11,520, a share of 0.9 asks for 10,368, so t is 768 / 1,920
// = 0.4; CPU figures of 20 and 25 us on either side give 22. A share of 0.5 asks for 5,760, below
// the first step, and gives nothing.
std::optional<double> Climb::cpuPerRoundTripAt(double share) const {
    const auto top = highestRate();
    if (!top) return std::nullopt;
    const double rate = share * *top;
    // In rising order of rate.
    std::vector<const SaturationStep*> held;
    for (const SaturationStep& s : steps) {
        if (s.held) held.push_back(&s);
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        const SaturationStep& above = *held[i];
        if (above.offered < rate) continue;
        const auto cpuAbove = cpuPerRoundTrip(above.run);
        if (!cpuAbove) return std::nullopt;
        if (above.offered == rate) return cpuAbove;
        if (i == 0) return std::nullopt;  // below the first step
        const SaturationStep& below = *held[i - 1];
        const auto cpuBelow = cpuPerRoundTrip(below.run);
        if (!cpuBelow) return std::nullopt;
        // The step below was passed over for offering less than rate, so the divisor is above
        // zero.
        const double t = (rate - below.offered) / (above.offered - below.offered);
        return *cpuBelow + t * (*cpuAbove - *cpuBelow);
    }
    return std::nullopt;
}

Climb climb(Context& ctx, const std::string& name, Route route, unsigned cores, unsigned loops) {
    const Options& o = ctx.options;
    Climb c{name, cores, ctx.pool.size(), {}, std::nullopt, {}};
    double rate = o.saturationStartPerCore * cores;
    bool retrying = false;
    // i counts rates, not runs: with retries on, steps can grow to twice saturationMaxSteps.
    for (std::size_t i = 0; i < o.saturationMaxSteps; ++i) {
        const LobbyPlan plan{
            .size = {o.saturationSessions, rate / static_cast<double>(o.saturationSessions)},
            .cores = cores,
            .loops = loops,
            .warmUpSeconds = o.saturationWarmUpSeconds,
            .seconds = o.saturationStepSeconds,
            .apart = true};
        SaturationStep step{rate, runLobby(ctx, route, plan), false, {}, false};
        step.notHeld = whyNotHeld(step.run, o.saturationP99Ms);
        step.held = step.notHeld.empty();
        std::cerr << "loadgen: saturation " << name << " K=" << cores << " step " << i + 1 << ": "
                  << formatNumber(rate, 0) << " round trips/s offered, p50 "
                  << formatNumber(step.run.roundTrip.p50, 1) << " us, p99 "
                  << formatNumber(step.run.roundTrip.p99, 1) << " us: "
                  << (step.held ? "held" : "not held (" + step.notHeld + ")") << std::endl;
        // Copied out because the next line moves step away.
        const bool held = step.held;
        c.steps.push_back(std::move(step));
        if (!held && !retrying && o.saturationRetries) {
            c.steps.back().retried = true;
            retrying = true;
            // At i of 0 this wraps round, which is defined for an unsigned type, and the loop's
            // ++i brings it back to 0.
            --i;  // the same step again
            continue;
        }
        // Clearing this gives each new rate a retry of its own.
        retrying = false;
        if (!held) {
            c.end = c.steps.back().notHeld;
            return c;
        }
        // An index into all runs, failed tries included, and one that stays valid as the vector
        // grows.
        c.highest = c.steps.size() - 1;
        rate *= 1 + o.saturationGrowth;
    }
    c.end = "every step held (" + std::to_string(o.saturationMaxSteps) + ")";
    return c;
}

}  // namespace loadgen
