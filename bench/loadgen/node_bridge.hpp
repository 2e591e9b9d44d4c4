// Where the Node bridge of bench/node-bridge is, and whether it can run here: a node on PATH (or
// the one named) and the directory's packages installed (bench/node-bridge/deps.sh, which
// make bench runs). When it cannot, the lobby's Node route is skipped and the report says why.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"

namespace loadgen {

using transform::Error;

struct NodeBridge {
    std::string node;    // the executable
    std::string script;  // bridge.mjs
    // Its command line in front of the game server, listening on 127.0.0.1:port.
    std::vector<std::string> command(std::uint16_t port, std::uint16_t gamePort) const;
};

// `node`: a name to look up on PATH, or a path; `directory`: bench/node-bridge.
std::pair<NodeBridge, Error> findNodeBridge(const std::string& node, const std::string& directory);

}  // namespace loadgen
