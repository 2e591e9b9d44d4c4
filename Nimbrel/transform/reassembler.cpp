/*
 * Cuts the stream into frames from one of two places: the read itself, or partial_ when an earlier
 * read began the frame. While partial_ holds bytes, it is completed before a frame is taken from
 * the input directly, which keeps the order.
 */
#include "Nimbrel/transform/reassembler.hpp"

namespace transform {

std::pair<ByteView, Error> FrameReassembler::next(ByteView& input) {
    if (error_) return {{}, error_};
    // The last frame handed out was a view of partial_, so its bytes can be dropped only now.
    if (delivered_) {
        partial_.clear();
        if (partial_.capacity() > KEEP_CAPACITY) partial_ = Bytes();
        delivered_ = false;
    }

    auto take = [&](std::size_t n) {
        n = std::min(n, input.size());
        partial_.insert(partial_.end(), input.begin(), input.begin() + n);
        input = input.subspan(n);
    };

    if (!partial_.empty()) {
        if (partial_.size() < PACKET_HEADER_LEN) take(PACKET_HEADER_LEN - partial_.size());
        if (partial_.size() < PACKET_HEADER_LEN) return {};
        const std::uint16_t packetLen = framePacketLen(partial_);
        if (packetLen == 0) return {{}, fail({"Packet len is zero"})};
        const std::size_t frameLen = PACKET_HEADER_LEN + std::size_t{packetLen};
        partial_.reserve(frameLen);
        // Takes just the missing bytes: with PacketLen 5 and 4 bytes held, 3 more, leaving the
        // next frame in the input.
        take(frameLen - partial_.size());
        if (partial_.size() < frameLen) return {};
        delivered_ = true;
        return {ByteView(partial_), {}};
    }

    if (input.size() >= PACKET_HEADER_LEN) {
        const std::uint16_t packetLen = framePacketLen(input);
        if (packetLen == 0) return {{}, fail({"Packet len is zero"})};
        const std::size_t frameLen = PACKET_HEADER_LEN + std::size_t{packetLen};
        if (input.size() >= frameLen) {
            const ByteView frame = input.first(frameLen);
            input = input.subspan(frameLen);
            return {frame, {}};
        }
        partial_.reserve(frameLen);
    }
    take(input.size());
    return {};
}

}  // namespace transform
