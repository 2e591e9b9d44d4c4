// Byte buffers and the error value that every fallible operation of the translator returns beside
// its result. Nothing in the translator throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace transform {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct Error {
    std::string text;  // empty: success

    explicit operator bool() const { return !text.empty(); }
};

}  // namespace transform
