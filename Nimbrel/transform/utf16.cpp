#include "Nimbrel/transform/utf16.hpp"

#include "Nimbrel/transform/utf8.hpp"

namespace transform {
namespace {

inline bool isHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Zero is handled apart because byteCount - 1 would wrap. 4 bytes give 1 unit; 5 and 6 bytes both
// give 2.
inline std::size_t unitCount(std::size_t byteCount) {
    return byteCount == 0 ? 0 : (byteCount - 1) / 2;
}

inline std::uint16_t unitAt(ByteView p, std::size_t i) {
    return static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}

}  // namespace

Utf16Field strToUtf16Buffer(std::string_view s) {
    Utf16Field field;
    field.fill(FILLING_TOKEN);
    std::size_t n = 0;
    // Counts a unit even when the field is full but does not store it: a pair starting at index 19
    // keeps its high half, drops the low one and leaves n at 21.
    auto put = [&](std::uint16_t unit) {
        if (n < UTF16_BUFFER_MAX_LEN) field[n] = unit;
        ++n;
    };
    while (!s.empty() && n < UTF16_BUFFER_MAX_LEN) {
        if (static_cast<unsigned char>(s[0]) < 0x80) {
            field[n++] = static_cast<unsigned char>(s[0]);
            s.remove_prefix(1);
            continue;
        }
        const DecodedRune r = decodeRune(s);
        s.remove_prefix(r.width);
        if (r.rune < 0x10000) {
            put(static_cast<std::uint16_t>(r.rune));
        } else {
            // U+1F600 gives v = 0xF600 and the units 0xD83D and 0xDE00.
            const char32_t v = r.rune - 0x10000;
            put(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
            put(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    // "ab" becomes 0x61, 0x62, 0 and 17 fill units; a full field has no room for the 0.
    if (n < UTF16_BUFFER_MAX_LEN) field[n] = 0;
    return field;
}

Bytes uint16BufToByteBuf(std::span<const std::uint16_t> u16_b) {
    Bytes out;
    out.reserve(2 * u16_b.size());
    for (const std::uint16_t u : u16_b) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
}

Utf16FieldBytes uint16BufToByteBuf(const Utf16Field& u16_b) {
    Utf16FieldBytes out;
    for (std::size_t i = 0; i < u16_b.size(); ++i) {
        out[2 * i] = static_cast<std::uint8_t>(u16_b[i]);
        out[2 * i + 1] = static_cast<std::uint8_t>(u16_b[i] >> 8);
    }
    return out;
}

std::vector<std::uint16_t> chunkBytesToUint16s(ByteView items) {
    std::vector<std::uint16_t> units(unitCount(items.size()));
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = unitAt(items, i);
    return units;
}

namespace {

// Calls emit(code point) for each character of the units that chunkBytesToUint16s would yield,
// reading them straight from the bytes.
template <class Emit>
void decodeUtf16(ByteView p, Emit&& emit) {
    const std::size_t count = unitCount(p.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t u = unitAt(p, i);
        // The low half must lie within the counted units too. If the next unit is no low half it
        // is not consumed, so it is decoded by itself in the next round.
        if (isHighSurrogate(u) && i + 1 < count && isLowSurrogate(unitAt(p, i + 1))) {
            const std::uint32_t lo = unitAt(p, ++i);
            // 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            emit(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
            emit(REPLACEMENT_CHARACTER);
        } else {
            emit(u);
        }
    }
}

}  // namespace

std::string utf16BufferToStr(ByteView p) {
    // Sized exactly first, so that a chat line costs one allocation at most: the text itself.
    std::size_t length = 0;
    decodeUtf16(p, [&](char32_t cp) { length += utf8Length(cp); });
    std::string out(length, '\0');
    char* w = out.data();
    // A unit outside ASCII takes 2 or 3 bytes, and a pair takes 4 for its two units, so one such
    // character already makes length exceed the unit count. When they are equal, each high byte is
    // 0 and the low byte is the whole character.
    if (length == unitCount(p.size())) {  // all ASCII: one byte per unit
        for (std::size_t i = 0; i < length; ++i) w[i] = static_cast<char>(p[2 * i]);
    } else {
        decodeUtf16(p, [&](char32_t cp) { w = putUtf8(w, cp); });
    }
    return out;
}

}  // namespace transform
