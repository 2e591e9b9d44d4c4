/*
 * Finds out whether the Node route can run at all and builds the command line that starts it.
 * findNodeBridge resolves the executable, then looks for the script and its two packages, and
 * stops at the first one absent with a text that says which. The command is of use only after a
 * search that returned no error.
 */
#include "bench/loadgen/node_bridge.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace loadgen {
namespace {

namespace fs = std::filesystem;

// What a shell would run for `name`: itself when it holds a slash, else the first match on PATH.
std::string onPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    std::size_t at = 0;
    // The <= gives an empty PATH, or an empty entry after a trailing colon, its turn too. The last
    // entry ends at the string's end, and at then moves past it.
    while (at <= dirs.size()) {  // bounded by the length of PATH
        const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
        const std::string dir = dirs.substr(at, colon - at);
        // An empty entry means the current directory: with ":/bin" the first candidate is ./node.
        const std::string candidate = (fs::path(dir.empty() ? "." : dir) / name).string();
        // Directories usually pass the X_OK test as well, so they are ruled out separately.
        if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate))
            return candidate;
        at = colon + 1;
    }
    return "";
}

}  // namespace

std::vector<std::string> NodeBridge::command(std::uint16_t port, std::uint16_t gamePort) const {
    return {node,
            script,
            "--listen",
            "127.0.0.1:" + std::to_string(port),
            "--game-server",
            "127.0.0.1:" + std::to_string(gamePort)};
}

std::pair<NodeBridge, Error> findNodeBridge(const std::string& node, const std::string& directory) {
    NodeBridge found;
    found.node = onPath(node);
    if (found.node.empty()) return {found, Error{"no " + node + " on PATH"}};
    const fs::path dir(directory);
    found.script = (dir / "bridge.mjs").string();
    std::error_code ec;
    // With an error code, exists does not throw: a path that cannot be examined counts as absent.
    if (!fs::exists(found.script, ec)) return {found, Error{"no " + found.script}};
    for (const char* package : {"ws", "protobufjs"}) {
        if (!fs::exists(dir / "node_modules" / package, ec)) {
            return {found, Error{std::string("its package ") + package + " is not installed (" +
                                 (dir / "deps.sh").string() + " installs them)"}};
        }
    }
    return {found, Error{}};
}

}  // namespace loadgen
