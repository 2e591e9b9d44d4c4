#include "Nimbrel/transform/utf8.hpp"

namespace transform {
namespace {

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

DecodedRune decodeRune(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    const DecodedRune invalid{REPLACEMENT_CHARACTER, 1};
    std::size_t need;
    char32_t cp;
    // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could begin only overlong forms, so they end in the last branch, as do stray
    // continuation bytes and 0xF5 upward.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // E0 9F BF would spell U+07FF, which fits in two bytes; below, ED A0 80 would spell the
        // surrogate U+D800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return invalid;
    }
    // need leaves out the lead byte, so a size equal to need is still one byte short.
    if (s.size() <= need) return invalid;
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 < lo || b1 > hi) return invalid;
    cp = (cp << 6) | (b1 & 0x3F);
    for (std::size_t i = 2; i <= need; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Width stays 1 even if earlier continuation bytes matched, so the caller resumes right
        // behind the lead byte.
        if (!isContinuation(b)) return invalid;
        // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Names and passwords are mostly ASCII: skip it eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t chunk = 0;
            for (std::size_t k = 0; k < 8; ++k) {
                chunk |= std::uint64_t{static_cast<unsigned char>(s[i + k])} << (8 * k);
            }
            // A set top bit marks a non-ASCII byte somewhere in the eight; the code below then
            // steps up to it singly.
            if (chunk & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const DecodedRune r = decodeRune(s.substr(i));
        // The width matters: a U+FFFD really present in the text is EF BF BD, has width 3 and is
        // valid.
        if (r.rune == REPLACEMENT_CHARACTER && r.width == 1) return false;
        i += r.width;
    }
    return true;
}

}  // namespace transform
