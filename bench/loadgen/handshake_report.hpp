// The handshakes' table, printed under the others: a row per figure with the bridge's value, the
// nginx's beside it, and bridge/nginx.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/loadgen/handshakes.hpp"

namespace loadgen {

void printHandshakes(std::ostream& out, const std::optional<Handshakes>& bridge,
                     const std::optional<Handshakes>& nginx, const std::vector<std::string>& notes);

}  // namespace loadgen
