// The HTTP listener: accepts connections and hands each to the route's handler on one of the
// event loops, in turn. Every request path reaches varoEndpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>

#include "proxy/admission/endpoint.hpp"
#include "proxy/process/io_threads.hpp"

namespace proxy {

using Route = std::function<net::awaitable<void>(Socket, const EndpointContext&)>;

// The one route, "/", which matches every path.
Route setupRoutes();

// Accepts until the acceptor is closed. Errors that come from running out of resources (file
// descriptors, buffers, memory) are logged, and accepting resumes after a short pause.
net::awaitable<void> acceptLoop(IoThreads& loops, tcp::acceptor& acceptor, Route route,
                                const EndpointContext& ctx);

}  // namespace proxy
