// Byte literals for the translator's tests: hex("0a 05 0a 03 61"), joins and fixed-width fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Nimbrel/transform/bytes.hpp"

namespace transform::test {

// Pairs of hex digits; blanks between pairs are ignored.
inline Bytes hex(std::string_view s) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit in test data");
    };
    Bytes out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        if (i + 1 >= s.size()) throw std::invalid_argument("odd hex digit count in test data");
        out.push_back(static_cast<std::uint8_t>(digit(s[i]) * 16 + digit(s[i + 1])));
        i += 2;
    }
    return out;
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (const ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes repeated(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// The 40 bytes of a fixed-width text field: `head` (text units and terminator, little-endian),
// then fill bytes CC up to the field's end.
inline Bytes field40(ByteView head) {
    if (head.size() > 40) throw std::invalid_argument("field head longer than 40 bytes");
    return concat({head, repeated(0xCC, 40 - head.size())});
}

inline std::string text(ByteView b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace transform::test
