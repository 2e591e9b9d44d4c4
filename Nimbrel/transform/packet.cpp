/*
 * Writes a frame from its three parts and reads one back. The writer copies the payload and stores
 * the length it is given; the reader tests input size, then PacketLen, then frame end, and only
 * then forms a view.
 */
#include "Nimbrel/transform/packet.hpp"

#include <string>

namespace transform {

Bytes packetToBufferBytes(std::uint16_t packetLen, std::uint8_t proto, ByteView payload) {
    Bytes out;
    out.reserve(PACKET_MIN_LEN + payload.size());
    out.push_back(static_cast<std::uint8_t>(packetLen));
    out.push_back(static_cast<std::uint8_t>(packetLen >> 8));
    out.push_back(proto);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::pair<VaroPacket<>, Error> bufferToPacket(ByteView p) {
    if (p.size() < PACKET_MIN_LEN) {
        return {{}, {"Packet len too short, len=" + std::to_string(p.size())}};
    }
    const std::uint16_t packetLen = framePacketLen(p);
    if (packetLen == 0) {
        return {{}, {"Packet len is zero"}};
    }
    // Computed as size_t, since PacketLen 65535 gives 65537.
    const std::size_t frameEnd = PACKET_HEADER_LEN + std::size_t{packetLen};
    if (frameEnd > p.size()) {
        return {{},
                {"Packet incomplete, PacketLen=" + std::to_string(packetLen) +
                 ", len=" + std::to_string(p.size())}};
    }
    VaroPacket<> pkt;
    pkt.PacketLen = packetLen;
    pkt.Proto = p[2];
    // PacketLen 1 gives frameEnd 3 and so an empty payload; 0, refused above, would make this
    // subtraction wrap.
    pkt.Exdata = p.subspan(PACKET_MIN_LEN, frameEnd - PACKET_MIN_LEN);
    return {pkt, {}};
}

}  // namespace transform
