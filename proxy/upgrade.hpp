// The upgrade request of a new connection: read within the upgrade time limit, judged, and
// answered when it is refused. Its read buffer and parser live only as long as this step, so a
// session that follows holds none of them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "proxy/handshake.hpp"
#include "proxy/session_types.hpp"
#include "proxy/settings.hpp"

namespace proxy {

namespace net = boost::asio;

// The request to accept, normalised for the WebSocket layer; nothing when the connection is done
// with (refused, timed out, closed or cut off).
net::awaitable<std::optional<Request>> readUpgrade(Socket& client,
                                                   const Settings& settings);

}  // namespace proxy
