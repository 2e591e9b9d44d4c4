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

#include "proxy/net_names.hpp"
#include "proxy/process/metrics.hpp"
#include "proxy/process/reachability.hpp"

namespace proxy {

// Admin connections open at once: a scraper, the probes of a few load-balancer nodes and an
// operator's curl need a handful. Beyond it, the connection that has waited longest for its next
// request is closed to make room (a probe that comes back reconnects), or, with none waiting, the
// new one: connections that only hold the port cannot take the bridge's descriptors.
inline constexpr std::size_t MAX_ADMIN_CONNECTIONS = 32;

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
