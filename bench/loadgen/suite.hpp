// Runs the workloads the options select, each through the bridge and, where it has one and the
// options ask for it, along the direct route; writes a progress line per run to standard error
// and turns the results into the table's rows.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "bench/loadgen/report.hpp"
#include "bench/loadgen/rig.hpp"

namespace loadgen {

struct SuiteResult {
    std::vector<Row> rows;
    std::vector<std::string> failures;  // "WORKLOAD ROUTE: problem"
};

SuiteResult runSuite(Context& ctx);

// How many runs (workload x route) the options select.
std::size_t runCount(const Options& o);

// The longest the selected runs may take together, teardowns included: the watchdog's limit.
std::chrono::seconds runLimit(const Options& o);

}  // namespace loadgen
