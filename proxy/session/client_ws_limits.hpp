// What a client's WebSocket layer is held to, wherever it is made: at the accept, and again on
// the loop a session moves to, so that a moved session runs under the same limits.
#pragma once

#include <boost/beast/websocket/stream_base.hpp>

#include <chrono>

#include "proxy/admission/handshake.hpp"
#include "proxy/session/session_types.hpp"

namespace proxy {

// The largest message, the layer's write buffer, and how long a closing waits for the client.
inline void limitClientWs(Ws& ws) {
    ws.read_message_max(upgrader.maxMessageSize);
    ws.next_layer().teardownLimit(TEARDOWN_GRACE);
    ws.write_buffer_bytes(upgrader.writeBufferSize);
}

// Once the WebSocket is open, the layer's own limit bounds the closing handshake alone.
inline void boundOnlyTheClosing(Ws& ws) {
    ws.set_option(websocket::stream_base::timeout{
        std::chrono::duration_cast<websocket::stream_base::duration>(TEARDOWN_GRACE),
        websocket::stream_base::none(), false});
}

}  // namespace proxy
