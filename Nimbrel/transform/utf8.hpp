// UTF-8 as the envelopes carry it: strict validation (no overlong forms, no surrogates, nothing
// above U+10FFFF) and a decoder that turns each byte at which no valid sequence begins into one
// U+FFFD and goes on at the next byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// Appends the UTF-8 form of `cp`, a Unicode scalar value.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace transform
