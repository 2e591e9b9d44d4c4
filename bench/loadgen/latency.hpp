// Round-trip samples to the figures the table shows, in microseconds. Percentiles are nearest
// rank: p99 is the smallest sample that at least 99 % of the samples do not exceed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace loadgen {

struct LatencySummary {
    std::size_t count = 0;
    double p50 = 0;
    double p99 = 0;
    double p999 = 0;
    double max = 0;
};

LatencySummary summarize(std::vector<std::int64_t> ns);

}  // namespace loadgen
