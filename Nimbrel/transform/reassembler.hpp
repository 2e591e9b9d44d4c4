// Server bytes arrive as a TCP stream, cut and joined anyhow. FrameReassembler takes each read's
// bytes as they come and hands out every complete frame, whole ([PacketLen][Proto][Exdata]) and in
// order. A frame that lies wholly inside one read is handed out in place; only the bytes of a
// frame that is still incomplete at the end of a read are kept, so the memory held is at most one
// frame (PacketLen up to 65535) besides the read itself.
//
// A PacketLen of 0 cannot be framed: it is an error, and the reassembler refuses every later call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "Nimbrel/transform/bytes.hpp"
#include "Nimbrel/transform/packet.hpp"

namespace transform {

class FrameReassembler {
public:
    // Takes bytes from the front of `input`, advancing it, until one frame is complete, and
    // returns that frame. Returns an empty view once `input` is used up without completing a
    // frame; its bytes are then kept for the next call. A frame view stays valid until the next
    // call, and as long as the bytes of `input` stay untouched. A caller that stops after a frame
    // finds the bytes behind it still in `input`.
    std::pair<ByteView, Error> next(ByteView& input);

private:
    // Kept past a frame only up to this size, so that one large frame does not pin its buffer.
    static constexpr std::size_t KEEP_CAPACITY = 1024;

    Error fail(Error err) {
        error_ = std::move(err);
        partial_ = Bytes();
        return error_;
    }

    Bytes partial_;
    bool delivered_ = false;  // partial_ holds a frame already handed out
    Error error_;
};

}  // namespace transform
