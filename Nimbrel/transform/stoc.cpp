/*
 * Decodes the payloads of two server packets into messages. Join game goes through a HostInfo,
 * filled field by field with ByteReader, and is then copied to the message; chat is read directly,
 * a player number and then text. Both check the length before they touch the output.
 */
#include "Nimbrel/transform/stoc.hpp"

#include <string>

#include "Nimbrel/transform/utf16.hpp"

namespace transform {
namespace {

// Little-endian reads that fail closed: nothing is read once the input is exhausted.
class ByteReader {
public:
    explicit ByteReader(ByteView in) : rest_(in) {}

    bool u8(std::uint8_t& v) { return take(1, [&](ByteView b) { v = b[0]; }); }
    bool boolean(bool& v) { return take(1, [&](ByteView b) { v = b[0] != 0; }); }
    bool u16le(std::uint16_t& v) {
        return take(2, [&](ByteView b) { v = static_cast<std::uint16_t>(b[0] | (b[1] << 8)); });
    }
    bool u32le(std::uint32_t& v) {
        return take(4, [&](ByteView b) {
            // Each byte is widened before its shift, so the top byte never lands in the sign bit
            // of an int.
            v = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
                (std::uint32_t{b[3]} << 24);
        });
    }

private:
    template <class Decode>
    bool take(std::size_t n, Decode&& decode) {
        // Checked before decode runs, so the callbacks may index their bytes freely; on failure
        // neither the value nor rest_ changes.
        if (rest_.size() < n) return false;
        decode(rest_.first(n));
        rest_ = rest_.subspan(n);
        return true;
    }

    ByteView rest_;
};

}  // namespace

Error readHostInfo(ByteView payload, HostInfo& out) {
    if (payload.empty()) return {"EOF"};
    ByteReader r(payload);
    HostInfo h;
    // && runs left to right and stops at the first failure, so this order is the wire layout:
    // 4+1+1+1+1+1+4+1+1+2 = 17 bytes. Moving a read shifts the fields after it.
    const bool ok = r.u32le(h.Lflist) && r.u8(h.Rule) && r.u8(h.Mode) && r.u8(h.DuelRule) &&
                    r.boolean(h.NoCheckDeck) && r.boolean(h.NoShuffleDeck) && r.u32le(h.StartLp) &&
                    r.u8(h.StartHand) && r.u8(h.DrawCount) && r.u16le(h.TimeLimit);
    if (!ok) return {"unexpected EOF"};
    // Assigned only after every read succeeded, so a short payload leaves the caller's value as it
    // was.
    out = h;
    return {};
}

Error transformJoinGame_(const VaroPacket<>& pkt, tabren::StocJoinGame& out) {
    HostInfo h;
    if (Error err = readHostInfo(pkt.Exdata, h)) return err;
    out.set_lflist(static_cast<std::int32_t>(h.Lflist));
    out.set_rule(h.Rule);
    out.set_mode(h.Mode);
    out.set_duel_rule(h.DuelRule);
    out.set_no_check_deck(h.NoCheckDeck);
    out.set_no_shuffle_deck(h.NoShuffleDeck);
    out.set_start_lp(static_cast<std::int32_t>(h.StartLp));
    out.set_start_hand(h.StartHand);
    out.set_draw_count(h.DrawCount);
    out.set_time_limit(h.TimeLimit);
    return {};
}

Error pStocChat::Packet2Pb(const VaroPacket<>& pkt, tabren::VaroStocMsg& out) const {
    const ByteView payload = pkt.Exdata;
    if (payload.size() < CHAT_HEADER_LEN) {
        return {"Chat packet too short, len=" + std::to_string(payload.size())};
    }
    // Selects the chat member, so it comes after the length check: on error the envelope stays
    // unchanged.
    tabren::StocChat* chat = out.mutable_stoc_chat();
    chat->set_player(payload[0] | (payload[1] << 8));
    // A payload of exactly 2 bytes leaves an empty view here, which decodes to an empty text.
    chat->set_msg(utf16BufferToStr(payload.subspan(CHAT_HEADER_LEN)));
    return {};
}

}  // namespace transform
