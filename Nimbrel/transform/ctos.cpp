/*
 * Turns the two client requests into packets whose payloads are fixed arrays. Texts pass through
 * strToUtf16Buffer and then uint16BufToByteBuf, and integers are written byte by byte, so the
 * host's byte order does not matter.
 */
#include "Nimbrel/transform/ctos.hpp"

#include <algorithm>

#include "Nimbrel/transform/utf16.hpp"

namespace transform {

PlayerInfoPacket pCtosPlayerInfo::Pb2Packet() const {
    PlayerInfoPacket pkt;
    pkt.Exdata = uint16BufToByteBuf(strToUtf16Buffer(msg_.name()));
    // PacketLen counts the Proto byte but not its own two bytes, hence 40 + 1.
    pkt.PacketLen = static_cast<std::uint16_t>(pkt.Exdata.size() + 1);
    pkt.Proto = CtosProtoPlayerInfo;
    return pkt;
}

JoinGamePacket pCtosJoinGame::Pb2Packet() const {
    JoinGamePacket pkt;
    auto& out = pkt.Exdata;
    const auto version = static_cast<std::uint32_t>(msg_.version());
    const auto gameid = static_cast<std::uint32_t>(msg_.gameid());
    out[0] = static_cast<std::uint8_t>(version);
    out[1] = static_cast<std::uint8_t>(version >> 8);
    out[2] = 0;
    out[3] = 0;
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(gameid >> (8 * i));
    const Utf16FieldBytes passwd = uint16BufToByteBuf(strToUtf16Buffer(msg_.passwd()));
    // The 40 password bytes fill offsets 8 to 47, exactly the rest of the array.
    std::copy(passwd.begin(), passwd.end(), out.begin() + 8);
    pkt.PacketLen = static_cast<std::uint16_t>(out.size() + 1);
    pkt.Proto = CtosProtoJoinGame;
    return pkt;
}

}  // namespace transform
