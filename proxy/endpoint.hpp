// varoEndpoint serves one accepted connection up to its session: the handshake with its limits,
// the dial to the game server, and the start of the session, which then runs on by itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "proxy/handshake_limits.hpp"
#include "proxy/registry.hpp"
#include "proxy/session.hpp"
#include "proxy/session_limits.hpp"
#include "proxy/settings.hpp"
#include "proxy/tls_context.hpp"

namespace proxy {

struct EndpointContext {
    const Settings& settings;
    ConnectionRegistry& registry;  // every connection: sessions and upgrades in progress
    AddressLimits& perAddress;
    HandshakeLimits& handshakes;
    unsigned long maxSessions = 0;     // most sessions, handshakes not counted
    unsigned long maxConnections = 0;  // most entries of the registry: what the descriptors hold
    std::string wsUrl;  // as the WebSocket success line names it: ws://localhost:PORT
    const TlsSetting* tls = nullptr;  // non-null: clients speak TLS (wss://)
};

net::awaitable<void> varoEndpoint(Socket client, const EndpointContext& ctx);

}  // namespace proxy
