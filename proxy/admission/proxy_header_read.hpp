// Who a client's connection is between, told before anything else is read from it: the TCP peer
// and the local address, or, with --proxy-protocol and a peer within --trusted-proxy, what the
// PROXY header the balancer put in front of the client's bytes says. The header is looked at with
// MSG_PEEK, so that a connection without one loses nothing to the look and one with it loses
// the header alone: what follows goes to the TLS handshake or the HTTP parser whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

#include "proxy/log.hpp"
#include "proxy/settings.hpp"
#include "proxy/stream/client_transport.hpp"

namespace proxy {

struct ConnectionEnds {
    boost::asio::ip::tcp::endpoint source;       // the client
    boost::asio::ip::tcp::endpoint destination;  // the address it connected to
};

// The TCP connection as the accept finds it, worked out once: its own ends, its peer's address
// (an IPv4 client over an IPv6 socket as IPv4) and whether that peer is a trusted proxy.
struct AcceptedConnection {
    ConnectionEnds ends;
    boost::asio::ip::address peer;
    bool trustedPeer = false;
};

// Nothing when the peer is gone already.
std::optional<AcceptedConnection> acceptedConnection(const Socket& socket,
                                                     const Settings& settings);

// The socket's own ends, or those of a trusted proxy's header: a version 1 or 2 header, read
// whole before `limit` (already running) expires, in peeks of at most PROXY_HEADER_MAX_LENGTH
// bytes, the first once the socket is readable, the next after short pauses. A LOCAL or UNKNOWN
// header keeps the socket's ends. Nothing when the connection is done with: a malformed header
// (logged with the peer's address), the time up, or the client gone.
boost::asio::awaitable<std::optional<ConnectionEnds>> readConnectionEnds(
    Socket& socket, const AcceptedConnection& accepted, boost::asio::steady_timer& limit,
    const Settings& settings, const LogContext& log);

}  // namespace proxy
