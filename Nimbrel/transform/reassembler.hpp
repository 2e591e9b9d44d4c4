// Server bytes arrive as a TCP stream, cut and joined anyhow. FrameReassembler takes each read's
// bytes as they come and hands out every complete frame, whole ([PacketLen][Proto][Exdata]) and in
// order. A frame that lies wholly inside one read is handed out in place; only the bytes of a
// frame that is still incomplete at the end of a read are kept, so the memory held is at most one
// frame (PacketLen up to 65535) besides the read itself.
//
// A PacketLen of 0 cannot be framed: it is an error, and the reassembler refuses every later feed.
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
    // Calls onFrame(ByteView frame) -> Error for every frame that `chunk` completes, in order. A
    // frame view is valid only during its call. Returns the first error, of framing or of
    // onFrame; bytes after that point are dropped and every later feed returns the same error.
    template <class OnFrame>
    Error feed(ByteView chunk, OnFrame&& onFrame);

    // Bytes of an incomplete frame held until the rest arrives.
    std::size_t pending() const { return partial_.size(); }

private:
    // Kept past a frame only up to this size, so that one large frame does not pin its buffer.
    static constexpr std::size_t KEEP_CAPACITY = 1024;

    Error fail(Error err) {
        error_ = std::move(err);
        partial_ = Bytes();
        return error_;
    }

    Bytes partial_;
    Error error_;
};

template <class OnFrame>
Error FrameReassembler::feed(ByteView chunk, OnFrame&& onFrame) {
    if (error_) return error_;

    if (!partial_.empty()) {
        if (partial_.size() < PACKET_HEADER_LEN) {
            const std::size_t take = std::min(PACKET_HEADER_LEN - partial_.size(), chunk.size());
            partial_.insert(partial_.end(), chunk.begin(), chunk.begin() + take);
            chunk = chunk.subspan(take);
            if (partial_.size() < PACKET_HEADER_LEN) return {};
        }
        const std::uint16_t packetLen = framePacketLen(partial_);
        if (packetLen == 0) return fail({"Packet len is zero"});
        const std::size_t frameLen = PACKET_HEADER_LEN + std::size_t{packetLen};
        const std::size_t take = std::min(frameLen - partial_.size(), chunk.size());
        partial_.reserve(frameLen);
        partial_.insert(partial_.end(), chunk.begin(), chunk.begin() + take);
        chunk = chunk.subspan(take);
        if (partial_.size() < frameLen) return {};

        Error err = onFrame(ByteView(partial_));
        partial_.clear();
        if (partial_.capacity() > KEEP_CAPACITY) partial_ = Bytes();
        if (err) return fail(std::move(err));
    }

    while (chunk.size() >= PACKET_HEADER_LEN) {
        const std::uint16_t packetLen = framePacketLen(chunk);
        if (packetLen == 0) return fail({"Packet len is zero"});
        const std::size_t frameLen = PACKET_HEADER_LEN + std::size_t{packetLen};
        if (chunk.size() < frameLen) break;
        if (Error err = onFrame(chunk.first(frameLen))) return fail(std::move(err));
        chunk = chunk.subspan(frameLen);
    }
    if (!chunk.empty()) {
        if (chunk.size() >= PACKET_HEADER_LEN) {
            partial_.reserve(PACKET_HEADER_LEN + std::size_t{framePacketLen(chunk)});
        }
        partial_.assign(chunk.begin(), chunk.end());
    }
    return {};
}

}  // namespace transform
