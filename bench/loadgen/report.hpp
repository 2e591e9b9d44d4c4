// The one table printed at the end: a row per figure, with the bridge's value over ws:// and,
// when the run had the wss route, over wss://, the direct ceiling's where the figure has one,
// and two ratios. ws/direct: for a rate the share of the ceiling reached, for a latency how many
// times the ceiling's. wss/ws: what TLS does to the figure, read the same way.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace loadgen {

struct Row {
    std::string workload;
    std::string figure;
    std::optional<double> bridge;  // ws://
    std::optional<double> tls;     // wss://
    std::optional<double> direct;
    int decimals = 0;
    bool ratio = true;  // false where a ratio means nothing (counts, the load tool's own CPU)
};

struct TableHeader {
    unsigned nproc = 0;
    std::size_t threads = 0;         // the load tool's own
    std::string counts;              // what was run, e.g. "100 sessions x 20000 messages"
    std::vector<std::string> notes;  // a line each under the counts, e.g. what TLS settled on
};

void printTable(std::ostream& out, const TableHeader& header, const std::vector<Row>& rows);

// Columns under `titles` and a rule, the first two (text) to the left and numbers to the right;
// an empty line of `cells` prints as a blank line.
void printColumns(std::ostream& out, const std::vector<std::string>& titles,
                  const std::vector<std::vector<std::string>>& cells);

// 1234567.8 with 1 decimal -> "1,234,567.8"
std::string formatNumber(double v, int decimals);

}  // namespace loadgen
