// Arbitrary bytes as the front of the game server's stream, translated one frame at a time.
// What must hold, from the frame layout alone:
//   - the error is the one the layout calls for, with the same numbers in its text;
//   - a success is an envelope that the generated class parses back, encoded as that class
//     encodes the same fields: the room's rules read from the first 17 payload bytes, or a chat
//     line whose text is valid UTF-8 and decodes the units of the payload after the player
//     number, as far as the last whole unit before the final two bytes;
//   - only the frame is read: the frame alone, in a buffer of its own size, translates the same;
//   - a second call gives the same result, though the thread's arena was reused in between.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "Nimbrel/transform/transform.hpp"
#include "fuzz/property.hpp"
#include "fuzz/reference_text.hpp"
#include "tabrenpb/halvane.pb.h"

namespace {

using transform::Bytes;
using transform::ByteView;

std::uint32_t le(ByteView b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint32_t{b[at + i]} << (8 * i);
    return v;
}

std::string chatText(ByteView text) {
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i + 2 < text.size(); i += 2) {
        units.push_back(static_cast<std::uint16_t>(le(text, i, 2)));
    }
    return fuzz::encodeUtf8(fuzz::decodeUtf16(units));
}

// The envelope or the error text that the frame at the front of `in` calls for.
std::variant<tabren::VaroStocMsg, std::string> expected(ByteView in) {
    if (in.size() < 3) return "Packet len too short, len=" + std::to_string(in.size());
    const std::uint32_t packetLen = le(in, 0, 2);
    if (packetLen == 0) return std::string("Packet len is zero");
    if (packetLen + 2 > in.size()) {
        return "Packet incomplete, PacketLen=" + std::to_string(packetLen) +
               ", len=" + std::to_string(in.size());
    }
    const std::uint8_t kind = in[2];
    const ByteView payload = in.subspan(3, packetLen - 1);
    tabren::VaroStocMsg env;
    if (kind == 18) {
        if (payload.empty()) return std::string("EOF");
        if (payload.size() < 17) return std::string("unexpected EOF");
        tabren::StocJoinGame* m = env.mutable_stoc_join_game();
        m->set_lflist(static_cast<std::int32_t>(le(payload, 0, 4)));
        m->set_rule(payload[4]);
        m->set_mode(payload[5]);
        m->set_duel_rule(payload[6]);
        m->set_no_check_deck(payload[7] != 0);
        m->set_no_shuffle_deck(payload[8] != 0);
        m->set_start_lp(static_cast<std::int32_t>(le(payload, 9, 4)));
        m->set_start_hand(payload[13]);
        m->set_draw_count(payload[14]);
        m->set_time_limit(static_cast<std::int32_t>(le(payload, 15, 2)));
        return env;
    }
    if (kind == 25) {
        if (payload.size() < 2)
            return "Chat packet too short, len=" + std::to_string(payload.size());
        tabren::StocChat* m = env.mutable_stoc_chat();
        m->set_player(static_cast<std::int32_t>(le(payload, 0, 2)));
        m->set_msg(chatText(payload.subspan(2)));
        return env;
    }
    return "Unhandled VaroStocMsg type, proto=" + std::to_string(kind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    const auto [out, err] = transform::Transform(in, transform::RawBufToProtobuf);
    const auto again = transform::Transform(in, transform::RawBufToProtobuf);
    FUZZ_CHECK(again.first == out && again.second.text == err.text,
               "the same frame translates the same way every time");

    if (size >= 3) {
        const std::size_t frameLen = std::size_t{data[0]} + (std::size_t{data[1]} << 8) + 2;
        if (frameLen > 2 && frameLen < size) {
            const Bytes frameOnly(data, data + frameLen);
            const auto alone = transform::Transform(frameOnly, transform::RawBufToProtobuf);
            FUZZ_CHECK(alone.first == out && alone.second.text == err.text,
                       "bytes behind the frame are not read");
        }
    }

    const auto want = expected(in);
    if (const auto* text = std::get_if<std::string>(&want)) {
        FUZZ_CHECK(err.text == *text, "the error is the one the frame layout calls for");
        FUZZ_CHECK(out.empty(), "a refused frame gives no bytes");
        return 0;
    }
    FUZZ_CHECK(!err, "a frame of a translated kind with a long enough payload translates");
    const tabren::VaroStocMsg& env = std::get<tabren::VaroStocMsg>(want);

    tabren::VaroStocMsg parsed;
    FUZZ_CHECK(parsed.ParseFromArray(out.data(), static_cast<int>(out.size())),
               "the envelope parses back with the generated class");
    FUZZ_CHECK(parsed.SerializeAsString() == std::string(out.begin(), out.end()),
               "the envelope is encoded as the generated class encodes it");
    FUZZ_CHECK(env.SerializeAsString() == std::string(out.begin(), out.end()),
               "the envelope holds the fields the frame carries");
    if (parsed.has_stoc_chat()) {
        FUZZ_CHECK(fuzz::decodeUtf8(parsed.stoc_chat().msg()).has_value(),
                   "a chat text is valid UTF-8");
    }

    return 0;
}
