// The HTTP listener: accepts connections and hands each, on a strand of its own, to the route's
// handler. Every request path reaches varoEndpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>

#include "proxy/endpoint.hpp"

namespace proxy {

using Route = std::function<net::awaitable<void>(beast::tcp_stream, const EndpointContext&)>;

// The one route, "/", which matches every path.
Route setupRoutes();

// Accepts until the acceptor is closed. Errors that come from running out of resources (file
// descriptors, buffers, memory) are logged, and accepting resumes after a short pause.
net::awaitable<void> acceptLoop(net::io_context& ioc, tcp::acceptor& acceptor, Route route,
                                const EndpointContext& ctx);

}  // namespace proxy
