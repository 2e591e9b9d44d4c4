// The saturation's tables, printed under the others: one line per route and K with the highest
// rate held, per core, the knee, and CPU per round trip at half and nine tenths of the highest;
// under it a line per K of ratios: the bridge's rate to the relay's, highest held and at the
// knee, the bridge's per core to the Node bridge's, wss to ws; then every step of every climb,
// its rate, latency and CPU.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "bench/loadgen/saturation.hpp"

namespace loadgen {

void printSaturation(std::ostream& out, const std::vector<Climb>& climbs,
                     const std::vector<std::string>& notes);

}  // namespace loadgen
