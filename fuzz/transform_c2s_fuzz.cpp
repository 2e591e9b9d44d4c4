// Arbitrary bytes as a client envelope. ASan sees every read past the input, which libFuzzer
// hands over in a buffer of exactly its size. Beyond that:
//   - the decoding error is the one that a plain reading of the wire format finds first: broken
//     framing is a wire-format error, an invalid text of the schema an invalid-UTF-8 error, and
//     well-formed bytes are refused as wire format only when the generated parser refuses them
//     too (it nests less deep);
//   - with the generated parser as oracle: what it refuses is a decoding error, an invalid text
//     is refused by both, and "unhandled" means it found no member that is translated;
//   - a success is exactly one frame, 43 bytes of player info or 51 of join game, whose
//     little-endian PacketLen is its size less the two length bytes, and whose payload is what
//     the parsed envelope's fields say, with its texts laid out as fixed UTF-16 fields;
//   - a second call gives the same result, though the thread's arena was reused in between.
#include <google/protobuf/stubs/logging.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Nimbrel/transform/transform.hpp"
#include "fuzz/property.hpp"
#include "fuzz/reference_text.hpp"
#include "fuzz/reference_wire.hpp"
#include "tabrenpb/halvane.pb.h"

namespace {

using transform::Bytes;

constexpr std::size_t TEXT_FIELD_UNITS = 20;
constexpr std::size_t PLAYER_INFO_FRAME_LEN = 43;
constexpr std::size_t JOIN_GAME_FRAME_LEN = 51;

void putLe(Bytes& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A text as the game server's fixed field: its first 20 UTF-16 units, a 0 unit after a shorter
// text, fill units CC CC behind.
void putTextField(Bytes& out, const std::string& text) {
    const auto cps = fuzz::decodeUtf8(text);
    FUZZ_CHECK(cps.has_value(), "a text that reaches a frame is valid UTF-8");
    std::vector<std::uint16_t> units = fuzz::encodeUtf16(*cps);
    if (units.size() < TEXT_FIELD_UNITS) units.push_back(0);
    units.resize(TEXT_FIELD_UNITS, 0xCCCC);
    for (const std::uint16_t u : units) putLe(out, u, 2);
}

Bytes expectedFrame(const tabren::VaroCtosMsg& env) {
    Bytes frame;
    if (env.has_ctos_player_info()) {
        putLe(frame, PLAYER_INFO_FRAME_LEN - 2, 2);
        frame.push_back(16);
        putTextField(frame, env.ctos_player_info().name());
    } else {
        const tabren::CtosJoinGame& m = env.ctos_join_game();
        putLe(frame, JOIN_GAME_FRAME_LEN - 2, 2);
        frame.push_back(18);
        putLe(frame, static_cast<std::uint32_t>(m.version()) & 0xFFFF, 4);
        putLe(frame, static_cast<std::uint32_t>(m.gameid()), 4);
        putTextField(frame, m.passwd());
    }
    return frame;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reference parse below meets invalid texts, which the runtime would log every time.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const transform::ByteView in(data, size);
    const auto [out, err] = transform::Transform(in, transform::ProtobufToRawBuf);
    const auto again = transform::Transform(in, transform::ProtobufToRawBuf);
    FUZZ_CHECK(again.first == out && again.second.text == err.text,
               "the same envelope translates the same way every time");

    tabren::VaroCtosMsg env;
    const bool parses = size <= INT_MAX && env.ParseFromArray(data, static_cast<int>(size));
    const bool translated = env.has_ctos_player_info() || env.has_ctos_join_game();

    const bool wire = err.text == transform::WIRE_FORMAT_ERROR;
    const bool utf8 = err.text == transform::INVALID_UTF8_ERROR;
    switch (fuzz::envelopeFault(std::string_view(reinterpret_cast<const char*>(data), size))) {
        case fuzz::WireFault::Framing:
            FUZZ_CHECK(wire, "broken framing is a wire-format error");
            break;
        case fuzz::WireFault::Text:
            FUZZ_CHECK(utf8, "an invalid text before any broken framing is an invalid-UTF-8 error");
            break;
        case fuzz::WireFault::None:
            FUZZ_CHECK(!utf8 && (!wire || !parses),
                       "well-formed bytes are refused only where the parser refuses them");
            break;
    }

    if (err) {
        FUZZ_CHECK(out.empty(), "a refused envelope gives no bytes");
        const bool unhandled = err.text == "Unhandled VaroCtosMsg type";
        FUZZ_CHECK(wire || utf8 || unhandled, "a refusal is a decoding error or unhandled");
        FUZZ_CHECK(parses || !unhandled, "what the parser refuses is a decoding error");
        FUZZ_CHECK(!utf8 || !parses, "an invalid text is refused by the parser too");
        FUZZ_CHECK(!unhandled || !translated, "unhandled only without a translated member");
        return 0;
    }

    FUZZ_CHECK(parses, "a translated envelope is one the parser reads");
    FUZZ_CHECK(translated, "a translated envelope holds player info or join game");
    FUZZ_CHECK(out.size() == PLAYER_INFO_FRAME_LEN || out.size() == JOIN_GAME_FRAME_LEN,
               "a frame is 43 or 51 bytes");
    FUZZ_CHECK(std::size_t{out[0]} + (std::size_t{out[1]} << 8) == out.size() - 2,
               "PacketLen is the frame's size less its two length bytes");
    FUZZ_CHECK(out == expectedFrame(env), "the frame holds the envelope's fields");
    return 0;
}
