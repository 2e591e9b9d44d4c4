// The two stream pumps of a session. Each reads one connection, translates what it reads and
// queues the result for the forwarding loop, waiting while its queue is full (so a slow taker
// stops the reading). Each polls its stop queue at the start of every pass and again when a read
// fails, since the session's stop step closes the connection under a pending read. On its way out
// a pump records why it ended and closes its queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "proxy/session.hpp"

namespace proxy {

// The pumps are small state machines driven by their connection's completions rather than
// coroutines: an idle pump then costs the session one pending operation and nothing more. Each
// calls s.pumpEnded() once, as its last act.

// Client pump (wsProxy): whole WebSocket messages (text and binary alike) -> game packet frames
// on wsCh.
void startWsProxy(Session& s);

// Server pump (tcpProxy): game-server bytes, reassembled into frames -> envelopes on tcpCh. A
// wait that lasts TIME_OUT only starts the next pass.
void startTcpProxy(Session& s);

}  // namespace proxy
