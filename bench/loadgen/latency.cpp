/*
 * Sorts nanosecond samples and reads percentiles off by position; no samples gives all zeros.
 */
#include "bench/loadgen/latency.hpp"

#include <algorithm>
#include <cmath>

namespace loadgen {
namespace {

// Needs a non-empty, ascending list. For p 0.50 and 5 samples, ceil(2.5) is rank 3, so index 2 is
// read.
double rankUs(const std::vector<std::int64_t>& sorted, double p) {
    const auto n = static_cast<double>(sorted.size());
    const auto rank = static_cast<std::size_t>(std::ceil(p * n));
    const std::size_t i = std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1);
    return static_cast<double>(sorted[i]) / 1000.0;
}

}  // namespace

LatencySummary summarize(std::vector<std::int64_t> ns) {
    LatencySummary s;
    s.count = ns.size();
    if (ns.empty()) return s;
    std::sort(ns.begin(), ns.end());
    s.p50 = rankUs(ns, 0.50);
    s.p99 = rankUs(ns, 0.99);
    s.p999 = rankUs(ns, 0.999);
    s.max = static_cast<double>(ns.back()) / 1000.0;
    return s;
}

}  // namespace loadgen
