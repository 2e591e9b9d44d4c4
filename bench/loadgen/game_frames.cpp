/*
 * Builds and parses the two kinds of game frame by hand, little-endian, with a sequence number in
 * each so that loss or reordering shows. A join frame is made once per client by the translator
 * and then only has its gameid overwritten for each message. Chat frames are written and read
 * directly, and the expected chat is rebuilt from the number alone. selfCheck ties both directions
 * to the real encoders.
 */
#include "bench/loadgen/game_frames.hpp"

#include <charconv>

#include "devserver/dev_game_server.hpp"

namespace loadgen {

std::string clientPasswd(std::uint32_t clientId) { return "c" + std::to_string(clientId); }

tabren::VaroCtosMsg joinEnvelope(std::uint32_t clientId) {
    tabren::VaroCtosMsg msg;
    auto* join = msg.mutable_ctos_join_game();
    join->set_version(JOIN_VERSION);
    join->set_gameid(0);
    join->set_passwd(clientPasswd(clientId));
    return msg;
}

// A wrong length would make the fixed offsets below point at other fields, so it is reported as an
// error. The frame is returned even then, so check the error first.
std::pair<Bytes, Error> joinFrameTemplate(std::uint32_t clientId) {
    const std::string encoded = joinEnvelope(clientId).SerializeAsString();
    const ByteView src(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
    auto [frame, err] = transform::Transform(src, transform::ProtobufToRawBuf);
    if (!err && frame.size() != JOIN_FRAME_LEN) {
        err.text =
            "the translator made a join-game frame of " + std::to_string(frame.size()) + " bytes";
    }
    return {std::move(frame), std::move(err)};
}

namespace {

constexpr std::size_t GAMEID_OFFSET = 7;  // behind PacketLen, Proto, version and 00 00
constexpr std::size_t PASSWD_OFFSET = 11;

std::uint32_t u32le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void putU16le(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

}  // namespace

// Overwrites four bytes in place, lowest first: 0x01020304 is stored as 04 03 02 01. The frame
// must already have the full join length, as no bounds are checked here.
void setJoinGameid(std::span<std::uint8_t> frame, std::uint32_t gameid) {
    for (std::size_t i = 0; i < 4; ++i) {
        frame[GAMEID_OFFSET + i] = static_cast<std::uint8_t>(gameid >> (8 * i));
    }
}

std::pair<JoinFields, Error> readJoinFrame(ByteView frame) {
    // The size is tested first, so a short frame is rejected before its kind or length bytes are
    // read.
    if (frame.size() != JOIN_FRAME_LEN || frame[2] != transform::CtosProtoJoinGame ||
        transform::framePacketLen(frame) != JOIN_FRAME_LEN - transform::PACKET_HEADER_LEN) {
        return {{},
                {"not a join-game frame: " + std::to_string(frame.size()) + " bytes, kind " +
                 std::to_string(frame.size() > 2 ? frame[2] : 0)}};
    }
    JoinFields f;
    f.version = static_cast<std::uint16_t>(frame[3] | frame[4] << 8);
    f.gameid = u32le(frame.data() + GAMEID_OFFSET);
    // A view into the caller's frame, valid only as long as that buffer is.
    f.passwd = frame.subspan(PASSWD_OFFSET, 2 * transform::UTF16_BUFFER_MAX_LEN);
    return {f, {}};
}

// Reads 16-bit units up to the first 0 unit: 63 00 34 00 32 00 00 00 is "c42" and gives 42.
std::optional<std::uint32_t> passwdClientId(ByteView passwdField) {
    std::string text;
    for (std::size_t i = 0; i + 1 < passwdField.size(); i += 2) {
        const unsigned unit = passwdField[i] | passwdField[i + 1] << 8;
        if (unit == 0) break;
        if (unit > 0x7F) return std::nullopt;
        text.push_back(static_cast<char>(unit));
    }
    if (text.size() < 2 || text[0] != 'c') return std::nullopt;
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), id);
    // The digits must fit 32 bits and reach the end of the text, so "c7x" and "c4294967296" both
    // give nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

SeqText seqText(std::uint32_t seq) {
    SeqText t;
    t.data[0] = 'm';
    // The longest number has ten digits, so with the 'm' it takes 11 of the 12 characters.
    const auto [end, ec] = std::to_chars(t.data.data() + 1, t.data.data() + t.data.size(), seq);
    t.size = ec == std::errc() ? static_cast<std::size_t>(end - t.data.data()) : 1;
    return t;
}

// PacketLen leaves out its own two bytes. For seq 7 the text "m7" takes three units with the final
// 0, so 6 bytes follow the player.
void appendChatFrame(Bytes& out, std::uint32_t seq) {
    const SeqText text = seqText(seq);
    // kind, player, one unit per character and the final 0 unit
    const std::size_t packetLen = 1 + transform::CHAT_HEADER_LEN + 2 * (text.size + 1);
    putU16le(out, static_cast<std::uint16_t>(packetLen));
    out.push_back(transform::StocChat);
    putU16le(out, static_cast<std::uint16_t>(seq & 0xFFFF));
    for (const char ch : text.view()) putU16le(out, static_cast<std::uint8_t>(ch));
    putU16le(out, 0);
}

Error readChatFrame(ByteView frame, Chat& out) {
    if (frame.size() < transform::PACKET_MIN_LEN + transform::CHAT_HEADER_LEN ||
        frame[2] != transform::StocChat) {
        return {"not a chat frame: " + std::to_string(frame.size()) + " bytes, kind " +
                std::to_string(frame.size() > 2 ? frame[2] : 0)};
    }
    out.player = static_cast<std::uint16_t>(frame[3] | frame[4] << 8);
    const ByteView units = frame.subspan(transform::PACKET_MIN_LEN + transform::CHAT_HEADER_LEN);
    out.text.clear();
    // The bridge's rule: (n - 1) / 2 units, which leaves out the final 0 unit.
    const std::size_t count = units.empty() ? 0 : (units.size() - 1) / 2;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned unit = units[2 * i] | units[2 * i + 1] << 8;
        if (unit > 0x7F) {
            // Text beyond ASCII is decoded again from the start by the translator, replacing what
            // was gathered so far.
            out.text = transform::utf16BufferToStr(units);
            return {};
        }
        out.text.push_back(static_cast<char>(unit));
    }
    return {};
}

Error checkChat(const Chat& chat, std::uint32_t seq) {
    const SeqText want = seqText(seq);
    // The player holds only the low 16 bits, so 3 and 65539 both give player 3; the text tells
    // them apart.
    if (chat.player == (seq & 0xFFFF) && chat.text == want.view()) return {};
    return {"expected chat " + std::string(want.view()) + " (player " +
            std::to_string(seq & 0xFFFF) + "), got " + chat.text + " (player " +
            std::to_string(chat.player) + ")"};
}

Error selfCheck() {
    // These cover the shortest number, a player that has wrapped (65539 gives 3) and the longest
    // ten-digit text.
    for (const std::uint32_t seq : {0u, 7u, 65536u + 3u, 4294967295u}) {
        Bytes ours;
        appendChatFrame(ours, seq);
        const Bytes dev = devserver::chatFrame(static_cast<std::uint16_t>(seq & 0xFFFF),
                                               std::string_view(seqText(seq).view()));
        if (ours != dev) return {"chat frame for " + std::to_string(seq) + " differs"};
        Chat back;
        if (Error e = readChatFrame(dev, back)) return e;
        if (Error e = checkChat(back, seq)) return e;
    }
    auto [frame, err] = joinFrameTemplate(42);
    if (err) return err;
    setJoinGameid(frame, 0x01020304);
    auto [fields, readErr] = readJoinFrame(frame);
    if (readErr) return readErr;
    // An empty id also compares unequal to 42, so an unreadable passwd fails here too.
    if (fields.gameid != 0x01020304 || fields.version != JOIN_VERSION ||
        passwdClientId(fields.passwd) != 42u) {
        return {"join-game frame does not read back"};
    }
    return {};
}

}  // namespace loadgen
