// varoEndpoint serves one accepted connection from its first byte to its last: the handshake,
// the dial to the game server, and the session with its forwarding loop and teardown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxy/registry.hpp"
#include "proxy/session.hpp"
#include "proxy/settings.hpp"

namespace proxy {

struct EndpointContext {
    const Settings& settings;
    ConnectionRegistry& registry;
    std::string wsUrl;  // as the WebSocket success line names it: ws://localhost:PORT
};

net::awaitable<void> varoEndpoint(Socket client, const EndpointContext& ctx);


}  // namespace proxy
