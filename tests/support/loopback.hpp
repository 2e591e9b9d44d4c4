// TCP on 127.0.0.1 as the helpers that start servers need it: a port to give a server, a blocking
// connection to one, and the wait until one listens. Plain sockets, no event loop.
#pragma once

#include <chrono>
#include <cstdint>

#include "tests/support/timeout.hpp"

namespace testsupport {

// A TCP port of 127.0.0.1 that was free a moment ago (bound to port 0, read, closed); 0 when no
// socket could be bound.
std::uint16_t freeLoopbackPort();

// A socket listening on a free port of 127.0.0.1, close-on-exec, its port through `port`; -1
// (errno set) when none could be made.
int listenLoopback(std::uint16_t& port);

// A blocking TCP connection to 127.0.0.1:port, close-on-exec; -1 (errno set) when it fails.
int connectLoopback(std::uint16_t port);

// True when a TCP connect to 127.0.0.1:port succeeds now; the connection sends nothing and
// closes at once.
bool acceptsNow(std::uint16_t port);

// True once a TCP connect to 127.0.0.1:port succeeds; tries every few milliseconds.
bool waitUntilListening(std::uint16_t port, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

}  // namespace testsupport
