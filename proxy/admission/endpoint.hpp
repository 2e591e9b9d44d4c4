// varoEndpoint serves one accepted connection up to its session: the handshake with its limits,
// the dial to the game server, and the start of the session, which then runs on by itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxy/admission/endpoint_context.hpp"
#include "proxy/stream/client_transport.hpp"

namespace proxy {

net::awaitable<void> varoEndpoint(Socket client, const EndpointContext& ctx);

}  // namespace proxy
