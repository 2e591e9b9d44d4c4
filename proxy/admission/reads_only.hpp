// A game-server socket registered with its event loop for reads alone, once it is connected.
#pragma once

#include "proxy/stream/client_transport.hpp"

namespace proxy {

// The connect left the socket watched for writability as well, and the event loop re-arms a
// socket with all it watches on every wait: a socket that is always writable then wakes its
// loop once more for each wait on it, for nothing. Writes toward the game server are tried at
// once and wait only when the socket is full, so it is registered anew, for reads alone; a write
// that must wait adds writability again. Where that fails the socket stays as it was.
void watchForReadsOnly(Socket& socket);

}  // namespace proxy
