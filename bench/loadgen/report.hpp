// The one table printed at the end: a row per figure, with the bridge's value, the direct
// ceiling's where the figure has one, and bridge / direct. For a rate the ratio is the share of
// the ceiling reached; for a latency it is how many times the ceiling's.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace loadgen {

struct Row {
    std::string workload;
    std::string figure;
    std::optional<double> bridge;
    std::optional<double> direct;
    int decimals = 0;
    bool ratio = true;  // false where bridge / direct means nothing
};

struct TableHeader {
    unsigned nproc = 0;
    std::size_t threads = 0;  // the load tool's own
    std::string counts;       // what was run, e.g. "100 sessions x 20000 messages"
};

void printTable(std::ostream& out, const TableHeader& header, const std::vector<Row>& rows);

// 1234567.8 with 1 decimal -> "1,234,567.8"
std::string formatNumber(double v, int decimals);

}  // namespace loadgen
