// Text in game packets: UTF-16 code units, two bytes each, low byte first.
//
// Toward the game server a name or password is a fixed-width field of UTF16_BUFFER_MAX_LEN units,
// pre-filled with FILLING_TOKEN: the text, a 0 unit after it when it is shorter than the field,
// and fill units behind that. A text of 20 units or more fills the field without a terminator and
// is cut at 20 units, even between the halves of a surrogate pair. The empty text gives a 0 unit
// in front of 19 fill units, so the server reads an empty string.
//
// From the game server a chat line is a run of such bytes of any length, decoded as far as the
// last whole unit before the final two bytes (see chunkBytesToUint16s).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"

namespace transform {

inline constexpr std::size_t UTF16_BUFFER_MAX_LEN = 20;
inline constexpr std::uint16_t FILLING_TOKEN = 0xCCCC;

using Utf16Field = std::array<std::uint16_t, UTF16_BUFFER_MAX_LEN>;
using Utf16FieldBytes = std::array<std::uint8_t, 2 * UTF16_BUFFER_MAX_LEN>;

// `s` is UTF-8; each byte at which no valid sequence begins stands for one U+FFFD.
Utf16Field strToUtf16Buffer(std::string_view s);

// Each unit as two bytes, low byte first.
Bytes uint16BufToByteBuf(std::span<const std::uint16_t> u16_b);
Utf16FieldBytes uint16BufToByteBuf(const Utf16Field& u16_b);

// While more than two bytes remain, takes the next two as one unit: from n >= 1 bytes that is
// (n - 1) / 2 units, so a run of even length never yields its last unit.
std::vector<std::uint16_t> chunkBytesToUint16s(ByteView items);

// Decodes the units of chunkBytesToUint16s to UTF-8. A surrogate that is not half of a pair
// becomes U+FFFD; every other unit, 0 included, becomes its own character. The result is always
// valid UTF-8.
std::string utf16BufferToStr(ByteView p);

}  // namespace transform
