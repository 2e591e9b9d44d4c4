// Server-to-client converters: a game packet becomes the message the client receives. They read
// only the packet's payload, never past its end, and keep no state. A payload too short for its
// layout is an error value; the caller ends that one session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Nimbrel/transform/bytes.hpp"
#include "Nimbrel/transform/packet.hpp"
#include "tabrenpb/halvane.pb.h"

namespace transform {

inline constexpr std::uint8_t StocJoinGame = 18;
inline constexpr std::uint8_t StocChat = 25;

inline constexpr std::size_t HOST_INFO_LEN = 17;
inline constexpr std::size_t CHAT_HEADER_LEN = 2;  // the player number

// The room's rules as the game server lays them out: packed, little-endian, 17 bytes.
struct HostInfo {
    std::uint32_t Lflist = 0;
    std::uint8_t Rule = 0;
    std::uint8_t Mode = 0;
    std::uint8_t DuelRule = 0;
    bool NoCheckDeck = false;
    bool NoShuffleDeck = false;
    std::uint32_t StartLp = 0;
    std::uint8_t StartHand = 0;
    std::uint8_t DrawCount = 0;
    std::uint16_t TimeLimit = 0;
};

// Reads the first HOST_INFO_LEN bytes of a join-game payload; later bytes are not read.
// Errors: "EOF" for an empty payload, "unexpected EOF" for 1 to 16 bytes.
Error readHostInfo(ByteView payload, HostInfo& out);

// Join game, kind 18: fills `out` (a fresh StocJoinGame) from the payload's HostInfo. Unsigned
// 32-bit values keep their bits as int32.
Error transformJoinGame_(const VaroPacket<>& pkt, tabren::StocJoinGame& out);

// Chat, kind 25: player number (u16 LE) then UTF-16 text. Sets `out` (a fresh envelope) to hold
// one stoc_chat. A payload of 0 or 1 bytes has no player number and is an error.
class pStocChat {
public:
    Error Packet2Pb(const VaroPacket<>& pkt, tabren::VaroStocMsg& out) const;
};

}  // namespace transform
