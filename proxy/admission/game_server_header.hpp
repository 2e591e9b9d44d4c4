// The PROXY header the bridge puts in front of a session's first packet toward the game server
// (--game-server-proxy-protocol), so that the game server can tell players apart by address as
// if they had connected to it directly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <string>

#include "proxy/admission/proxy_header_read.hpp"
#include "proxy/settings.hpp"
#include "proxy/stream/client_transport.hpp"

namespace proxy {

// The header of `version` (1 or 2; 0: none, empty) for a client at `client` (its address after
// X-Forwarded-For or a PROXY header) on a connection between `ends`: the client as source, the
// address it connected to as destination. The source port is the connection's when `client` is
// its source, else 0, as X-Forwarded-For names no port.
std::string gameServerProxyHeader(unsigned version, const boost::asio::ip::address& client,
                                  const ConnectionEnds& ends);

// Writes the header `settings` asks for on the just dialled `game` socket, whole; true when it
// went out or none is asked for, false with `ec` set when the write failed.
boost::asio::awaitable<bool> sendGameServerHeader(Socket& game, const Settings& settings,
                                                  const boost::asio::ip::address& client,
                                                  const ConnectionEnds& ends,
                                                  boost::system::error_code& ec);

}  // namespace proxy
