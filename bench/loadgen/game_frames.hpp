// The load tool's traffic in game-frame form, shared by the fake game server and both kinds of
// client.
//
// Client to server: join-game frames (kind 18, 51 bytes). gameid carries the message's sequence
// number; passwd carries the sending client's name, "c<ID>", so that the fake server can tell
// which client an accepted connection belongs to without trusting the order of accepts.
// Server to client: chat frames (kind 25) with player = SEQ & 0xFFFF and text "m<SEQ>".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Nimbrel/transform/transform.hpp"
#include "tabrenpb/halvane.pb.h"

namespace loadgen {

using transform::Bytes;
using transform::ByteView;
using transform::Error;

inline constexpr std::int32_t JOIN_VERSION = 0x1360;
inline constexpr std::size_t JOIN_FRAME_LEN =
    transform::PACKET_HEADER_LEN + 1 + transform::JOIN_GAME_PAYLOAD_LEN;

struct Chat {
    std::uint16_t player = 0;
    std::string text;  // "m<SEQ>" fits the small-string buffer: no allocation per message
};

std::string clientPasswd(std::uint32_t clientId);

// The envelope a client sends, with gameid 0; the sender sets gameid per message.
tabren::VaroCtosMsg joinEnvelope(std::uint32_t clientId);

// The frame the bridge makes of joinEnvelope(clientId), made here by the translator itself so
// that the direct route sends exactly what the bridge would have sent.
std::pair<Bytes, Error> joinFrameTemplate(std::uint32_t clientId);
void setJoinGameid(std::span<std::uint8_t> frame, std::uint32_t gameid);

struct JoinFields {
    std::uint16_t version = 0;
    std::uint32_t gameid = 0;
    ByteView passwd;  // the whole fixed-width field, fill units included
};
std::pair<JoinFields, Error> readJoinFrame(ByteView frame);

// The ID in a passwd field that holds "c<ID>"; nothing for any other text.
std::optional<std::uint32_t> passwdClientId(ByteView passwdField);

// "m<SEQ>" without allocating.
struct SeqText {
    std::array<char, 12> data{};
    std::size_t size = 0;
    std::string_view view() const { return {data.data(), size}; }
};
SeqText seqText(std::uint32_t seq);

// Appends the chat frame for `seq`: [PacketLen][25][player][text units][0 unit].
void appendChatFrame(Bytes& out, std::uint32_t seq);

// The chat in one whole kind-25 frame, decoded as the bridge decodes it.
Error readChatFrame(ByteView frame, Chat& out);

// Empty when `chat` is the one numbered `seq`.
Error checkChat(const Chat& chat, std::uint32_t seq);

// Our hand-built chat frames must be the dev game server's, byte for byte; checked once at start.
Error selfCheck();

}  // namespace loadgen
