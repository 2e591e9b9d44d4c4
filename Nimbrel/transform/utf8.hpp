// UTF-8 as the envelopes carry it: strict validation (no overlong forms, no surrogates, nothing
// above U+10FFFF) and a decoder that turns each byte at which no valid sequence begins into one
// U+FFFD and goes on at the next byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace transform {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

bool isValidUtf8(std::string_view s);

struct DecodedRune {
    char32_t rune;
    std::size_t width;  // bytes taken from the input: 1 to 4
};

// Decodes the code point at the front of `s`, which must not be empty.
DecodedRune decodeRune(std::string_view s);

// The UTF-8 form of `cp`, a Unicode scalar value: how many bytes it takes, and those bytes written
// at `out`, which has room for them, returning the end of what was written. Inline: the chat
// decoder sizes its string with the one and then fills it a character at a time with the other.
inline std::size_t utf8Length(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

inline char* putUtf8(char* out, char32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

}  // namespace transform
