// What a client writes and reads on its socket: the bridge's WebSocket messages with envelopes
// in them (ws_clients), or the game frames themselves on the direct route (direct_clients). Both
// carry the same messages (game_frames.hpp), so one client task serves either route.
#pragma once

#include <cstdint>
#include <vector>

#include "bench/loadgen/game_frames.hpp"

namespace loadgen {

class ClientCodec {
public:
    virtual ~ClientCodec() = default;

    // Appends one join-game message; many go into one buffer and out in one write.
    virtual void appendJoin(Bytes& out, std::uint32_t gameid) = 0;

    // Decodes every message that `in` completes, keeping a cut one for the next call, and
    // appends their chats to `out`. An error ends the client.
    virtual Error feed(ByteView in, std::vector<Chat>& out) = 0;
};

}  // namespace loadgen
