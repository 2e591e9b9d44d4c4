// The forwarding loop: takes packets from wsCh and writes them to the game server, and takes
// envelopes from tcpCh and writes them to the client as binary messages. The two directions run
// side by side, each in its own order, and neither waits for the other: a game server that reads
// nothing does not hold up the chats toward its client, nor a client that reads nothing the packets
// toward the server. After the session's stop each direction delivers what is queued, if its side
// still stands, and then closes that side cleanly.
//
// Toward the game server, the packets of a client's burst go out in one write: once the WebSocket
// layer has gone back to the socket for more bytes (so every whole message it had is queued),
// once a full write's worth is queued, or once the session stops. Toward the client, envelopes are
// framed into the client's corked output, which leaves in one write at the end of the turn; framing
// waits while the output holds more than its high-water mark.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Nimbrel/transform/bytes.hpp"
#include "proxy/session_types.hpp"

namespace proxy {

// Packets per write toward the game server: 256 join-game frames are 13,056 bytes.
inline constexpr std::size_t MAX_GATHER = 256;

class ForwardingLoop {
public:
    explicit ForwardingLoop(Session& s) : s_(s) {}
    ForwardingLoop(const ForwardingLoop&) = delete;
    ForwardingLoop& operator=(const ForwardingLoop&) = delete;

    // Each runs its direction as far as it can go now.
    void toServer();
    void toClient();

    // Bytes taken from wsCh and not yet taken by the game server's socket.
    std::size_t heldTowardServer() const { return rest_.size(); }
    // Bytes the game server's socket has taken so far.
    std::uint64_t deliveredToServer() const { return deliveredToServer_; }

private:
    bool burstReady() const;
    void onServerWritten(const beast::error_code& ec);
    void waitForClient();

    Session& s_;
    transform::Bytes rest_;  // of a write the game server's socket did not take at once
    std::uint64_t deliveredToServer_ = 0;
    bool writing_ = false;
    bool waitingForClient_ = false;
    bool closingClient_ = false;
};

}  // namespace proxy
