// The admin listener: plain HTTP/1.1 for operators and their load balancers, on an address of its
// own and never a WebSocket. GET /healthz answers 200 "ok" while the bridge serves and 503
// "draining" once a drain or a stop has begun; GET /metrics gives the counters in the Prometheus
// text format 0.0.4; anything else is 404. Nothing is logged per request: probes come often.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>

#include "proxy/metrics.hpp"

namespace proxy {

struct AdminState {
    std::atomic<bool> draining{false};
    ProcessFacts facts;
};

// Accepts until the acceptor is closed; each connection on the acceptor's loop.
net::awaitable<void> adminLoop(tcp::acceptor& acceptor, const AdminState& state);

}  // namespace proxy
