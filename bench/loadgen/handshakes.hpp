// handshakes: full TLS handshakes a second, and per CPU-second of the server, for the bridge
// serving wss:// and for Debian's nginx beside it, each on the same K cores (the bridge with K
// loops, nginx with K workers, one per core), with the run's certificate and the version the
// clients offer. Client threads on the other cores each loop on one connection at a time: TCP
// connect, a handshake that offers no earlier session and no ticket, a closing alert, then the
// server's close awaited, so that each server ends every connection as it would a client's.
// After a warm-up a fixed window is measured; any handshake that fails fails the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/loadgen/rig.hpp"

namespace loadgen {

struct Handshakes {
    std::uint64_t completed = 0;  // in the window
    double windowSeconds = 0;
    std::optional<double> serverCpuSeconds;  // in the window, every process of the server
    double ownCpuSeconds = 0;
    std::size_t serverProcesses = 0;
    std::size_t clients = 0;           // threads, one handshake in flight each
    std::vector<std::string> settled;  // what the handshakes settled on, each combination once
    std::vector<std::string> problems;

    std::optional<double> perSecond() const;
    std::optional<double> perCpuSecond() const;
};

// The client threads the options ask for, or by default four for each core left to them: one
// handshake in flight each, and 2 nginx workers were only three quarters busy with 26 in flight.
std::size_t handshakeClients(const Options& o);

Handshakes runHandshakesOnBridge(Context& ctx);
Handshakes runHandshakesOnNginx(Context& ctx, const std::string& nginx);

}  // namespace loadgen
