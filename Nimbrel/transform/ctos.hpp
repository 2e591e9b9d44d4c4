// Client-to-server converters: a decoded client request becomes one game packet. They read only
// the message they wrap, keep no state and cannot fail; integers are cut to the packet field's
// width without a range check, texts to the fixed-width field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Nimbrel/transform/packet.hpp"
#include "tabrenpb/halvane.pb.h"

namespace transform {

inline constexpr std::uint8_t CtosProtoPlayerInfo = 16;
inline constexpr std::uint8_t CtosProtoJoinGame = 18;

inline constexpr std::size_t PLAYER_INFO_PAYLOAD_LEN = 40;  // name
inline constexpr std::size_t JOIN_GAME_PAYLOAD_LEN = 48;    // version, 00 00, gameid, passwd

using PlayerInfoPacket = VaroPacket<std::array<std::uint8_t, PLAYER_INFO_PAYLOAD_LEN>>;
using JoinGamePacket = VaroPacket<std::array<std::uint8_t, JOIN_GAME_PAYLOAD_LEN>>;

// Player info, kind 16: PacketLen 41, payload = name as a fixed-width UTF-16 field.
class pCtosPlayerInfo {
public:
    explicit pCtosPlayerInfo(const tabren::CtosPlayerInfo& msg) : msg_(msg) {}
    PlayerInfoPacket Pb2Packet() const;

private:
    const tabren::CtosPlayerInfo& msg_;
};

// Join game, kind 18: PacketLen 49, payload = version (low 16 bits, LE), 00 00, gameid (32 bits,
// LE), passwd as a fixed-width UTF-16 field.
class pCtosJoinGame {
public:
    explicit pCtosJoinGame(const tabren::CtosJoinGame& msg) : msg_(msg) {}
    JoinGamePacket Pb2Packet() const;

private:
    const tabren::CtosJoinGame& msg_;
};

}  // namespace transform
