// Game packet frame: [PacketLen u16 LE][Proto u8][Exdata: PacketLen-1 bytes].
// A frame is PacketLen + 2 bytes long; the shortest, with no payload, is PACKET_MIN_LEN bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "Nimbrel/transform/bytes.hpp"

namespace transform {

inline constexpr std::size_t PACKET_MIN_LEN = 3;
inline constexpr std::size_t PACKET_HEADER_LEN = 2;  // the PacketLen field

// One game packet. The payload type says who owns the bytes: a view (the default) refers to the
// frame it was read from; the client-side converters build packets over fixed arrays of their own.
// PacketLen is carried as the frame states it or as the builder set it, never derived from Exdata.
template <class Payload = ByteView>
struct VaroPacket {
    std::uint16_t PacketLen = 0;
    std::uint8_t Proto = 0;
    Payload Exdata{};
};

// The frame of `pkt` as a new buffer of 3 + payload bytes. Cannot fail.
Bytes packetToBufferBytes(std::uint16_t packetLen, std::uint8_t proto, ByteView payload);

template <class Payload>
Bytes packetToBuffer(const VaroPacket<Payload>& pkt) {
    return packetToBufferBytes(pkt.PacketLen, pkt.Proto, ByteView(pkt.Exdata));
}

// Takes exactly one frame from the front of `p` and never reads past its end; bytes after the
// frame are ignored. The payload views `p`. Refuses an input shorter than PACKET_MIN_LEN, a
// PacketLen of 0 and a frame whose declared end lies beyond the input.
std::pair<VaroPacket<>, Error> bufferToPacket(ByteView p);

// PacketLen of the frame at the front of `p`, which must hold at least the two length bytes.
inline std::uint16_t framePacketLen(ByteView p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace transform
