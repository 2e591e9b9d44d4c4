// A client's connection is the bridge's own: the TCP socket, or a TLS stream over it when the
// bridge serves wss://, fixed when the client is made. The clients read and write through the
// same dispatch, one branch per operation, as the bridge's side of each session does.
//
// A client's socket is made unopened, for its connect to open, so the bridge's plain transport
// finds no descriptor to make non-blocking: nothing of the client depends on that mode.
#pragma once

#include "proxy/stream/client_transport.hpp"

namespace loadgen {

namespace net = boost::asio;
using proxy::ClientTransport;

}  // namespace loadgen
