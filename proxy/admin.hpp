// The admin listener: plain HTTP/1.1 for operators and their load balancers, on an address of its
// own and never a WebSocket. GET /healthz is liveness: 200 "ok" while the bridge serves, 503
// "draining" once a drain or a stop has begun. GET /readyz is readiness: 200 "ready" while the
// bridge takes new players and reaches the game server, else 503 with the reason. GET /metrics
// gives the counters in the Prometheus text format 0.0.4. HEAD of any of them answers as GET does,
// without the body; anything else is 404. Nothing is logged per request: probes come often.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <optional>

#include "proxy/metrics.hpp"
#include "proxy/reachability.hpp"

namespace proxy {

struct AdminState {
    std::atomic<bool> draining{false};
    ProcessFacts facts;
    // Set: readiness also needs the game server reached, and /metrics tells whether it is.
    // Unset: readiness is the drain alone.
    std::optional<ReachabilityProbe> gameServer;
};

// Accepts until the acceptor is closed; each connection on the acceptor's loop, where the
// readiness probes run too.
net::awaitable<void> adminLoop(tcp::acceptor& acceptor, AdminState& state);

}  // namespace proxy
