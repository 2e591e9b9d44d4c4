// The translator's entry: one client envelope to one game packet frame, or one game packet frame
// to one server envelope. Stateless and thread-safe; it writes no log and throws nothing. The
// result is a new buffer that shares no storage with `src`; on error it is empty and unused.
#pragma once

#include <utility>

#include "Nimbrel/transform/bytes.hpp"
#include "Nimbrel/transform/ctos.hpp"
#include "Nimbrel/transform/packet.hpp"
#include "Nimbrel/transform/reassembler.hpp"
#include "Nimbrel/transform/stoc.hpp"
#include "Nimbrel/transform/utf16.hpp"

namespace transform {

inline constexpr int ProtobufToRawBuf = 1;  // VaroCtosMsg -> game packet frame
inline constexpr int RawBufToProtobuf = 2;  // game packet frame -> VaroStocMsg

inline constexpr const char* WIRE_FORMAT_ERROR = "proto: cannot parse invalid wire-format data";
inline constexpr const char* INVALID_UTF8_ERROR = "string field contains invalid UTF-8";

// ProtobufToRawBuf: `src` is one whole encoded VaroCtosMsg; the result is one frame.
//   Errors: the two decoding texts above; "Unhandled VaroCtosMsg type" for ctos_update_deck or
//   an envelope with no member.
// RawBufToProtobuf: `src` begins with one frame (bytes behind it are ignored); the result is one
//   encoded VaroStocMsg. Errors: those of bufferToPacket and of the converters;
//   "Unhandled VaroStocMsg type, proto=N" for a kind other than 18 and 25.
// Any other direction: "Unknown tranformType".
[[nodiscard]] std::pair<Bytes, Error> Transform(ByteView src, int tranformType);

}  // namespace transform
