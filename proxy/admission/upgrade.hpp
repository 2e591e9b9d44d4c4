// The upgrade request of a new connection: read within the upgrade time limit, judged, and
// answered when it is refused. Its read buffer and parser live only as long as this step, so a
// session that follows holds none of them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "proxy/admission/endpoint_context.hpp"
#include "proxy/admission/handshake.hpp"
#include "proxy/admission/proxy_header_read.hpp"
#include "proxy/admission/session_limits.hpp"
#include "proxy/log.hpp"
#include "proxy/net_names.hpp"
#include "proxy/stream/client_transport.hpp"

namespace proxy {

// An upgrade the bridge accepts: the request normalised for the WebSocket layer, who the client
// is, and its hold on its address's count.
struct Upgrade {
    Request request;
    boost::asio::ip::address client;
    AddressLimits::Slot slot;
    ConnectionEnds ends;  // of the connection, after a trusted proxy's PROXY header
    bool resumable = false;  // the client offers the resume subprotocol, and resume is on
};

// A connection's hold on its client address's session count, taken as soon as the address is
// known: at the accept for a peer that is not a trusted proxy (the peer is the client), after
// the request for one that is (X-Forwarded-For names the client). A half-sent request thus holds
// its address's count as a session would, and cannot take more than its share of it.
struct AddressHold {
    bool taken = false;                       // the count was tried
    std::optional<AddressLimits::Slot> slot;  // none after a try: the address is at its most

    void take(AddressLimits& limits, const boost::asio::ip::address& client) {
        taken = true;
        if (std::optional<AddressLimits::Slot> s = limits.take(client)) slot.emplace(std::move(*s));
    }
};

// First a trusted proxy's PROXY header, when there is one (readConnectionEnds); over TLS, the TLS
// handshake next; then reads and judges the upgrade request (both within the
// upgrade time limit): a request that does not parse is refused as malformedRequestVerdict says
// (400, 431, 505), then come the WebSocket checks, then the limits (503 beyond the most sessions,
// handshakes not counted; 429 when `hold` has no room for the client's address). Nothing when the connection is done with
// (refused, timed out, closed or cut off). Its lines go out as the connection's, `log`.
net::awaitable<std::optional<Upgrade>> readUpgrade(ClientTransport& client,
                                                   const EndpointContext& ctx,
                                                   const AcceptedConnection& accepted,
                                                   const LogContext& log, AddressHold& hold);

}  // namespace proxy
