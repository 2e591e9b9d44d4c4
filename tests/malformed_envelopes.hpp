// Client envelopes that must not decode, one for each way the wire format or a text field can be
// broken, and well-framed ones that hold a group or a field the schema lacks. Several are inputs
// that the generated C++ parser alone would accept or misread (keys cut to 32 bits, an overflowing
// tenth varint byte, groups), so the strict pass in front of it must see them.
#pragma once

namespace transform::test {

enum class Fault { WireFormat, Utf8 };

struct MalformedEnvelope {
    const char* name;
    const char* hex;
    Fault fault;
};

inline constexpr MalformedEnvelope MALFORMED_ENVELOPES[] = {
    // Varints.
    {"truncated key", "80", Fault::WireFormat},
    {"truncated varint value", "28 80", Fault::WireFormat},
    {"truncated varint inside a member", "12 02 08 80", Fault::WireFormat},
    {"eleven-byte varint", "28 80 80 80 80 80 80 80 80 80 80 00", Fault::WireFormat},
    {"tenth varint byte 02", "28 FF FF FF FF FF FF FF FF FF 02", Fault::WireFormat},
    {"tenth varint byte 7F", "28 80 80 80 80 80 80 80 80 80 7F", Fault::WireFormat},
    {"tenth byte of a member's varint 02", "12 0B 08 FF FF FF FF FF FF FF FF FF 02",
     Fault::WireFormat},
    // Field numbers.
    {"field number 0, varint", "00 00", Fault::WireFormat},
    {"field number 0, length-delimited", "02 00", Fault::WireFormat},
    {"field number 0 inside a member", "0A 02 00 00", Fault::WireFormat},
    {"field number 2^29", "80 80 80 80 10 00", Fault::WireFormat},
    {"field number 2^29 + 1 would wrap onto 1", "88 80 80 80 10 00", Fault::WireFormat},
    {"field number 2^29 + 2 would wrap onto ctos_join_game", "92 80 80 80 10 00",
     Fault::WireFormat},
    {"field number above 2^29 inside a member", "0A 06 88 80 80 80 10 00", Fault::WireFormat},
    {"key above 32 bits", "88 80 80 80 80 01 00", Fault::WireFormat},
    // Wire types.
    {"wire type 6", "0E 00", Fault::WireFormat},
    {"wire type 7", "0F 00", Fault::WireFormat},
    {"wire type 6 inside a member", "0A 01 0E", Fault::WireFormat},
    {"wire type 7 inside ctos_update_deck", "1A 01 0F", Fault::WireFormat},
    // Groups: proto3 has none, and the runtime would keep every one it met.
    {"empty group", "23 24", Fault::WireFormat},
    {"group with fields before a member", "23 08 01 2B 2C 24 0A 05 0A 03 61 62 63",
     Fault::WireFormat},
    {"nested groups", "23 2B 2C 24", Fault::WireFormat},
    {"group inside a member", "0A 02 1B 1C", Fault::WireFormat},
    {"group inside join game after its fields", "12 06 08 01 10 02 1B 1C", Fault::WireFormat},
    {"group inside ctos_update_deck", "1A 02 23 24", Fault::WireFormat},
    {"group with a member's number", "0B 0C", Fault::WireFormat},
    {"group holding invalid UTF-8", "23 12 01 FF 24", Fault::WireFormat},
    {"end group without start", "0C", Fault::WireFormat},
    {"end group without start inside a member", "0A 01 1C", Fault::WireFormat},
    {"group without end", "23", Fault::WireFormat},
    {"group with a field and no end", "23 08 01", Fault::WireFormat},
    {"group ended with another number", "23 2C", Fault::WireFormat},
    {"nested groups closed in the wrong order", "23 2B 24 2C", Fault::WireFormat},
    {"group whose end lies behind its member", "0A 01 1B 1C", Fault::WireFormat},
    // Fields the schema does not declare, or not with that wire type.
    {"unknown envelope field", "22 00", Fault::WireFormat},
    {"unknown envelope field before a member", "22 00 0A 05 0A 03 61 62 63", Fault::WireFormat},
    {"unknown varint envelope field", "28 00", Fault::WireFormat},
    {"unknown fixed64 and fixed32", "29 01 02 03 04 05 06 07 08 2D 01 02 03 04", Fault::WireFormat},
    {"largest field number", "F8 FF FF FF 0F 00", Fault::WireFormat},
    {"unknown member field", "12 06 08 01 10 02 48 07", Fault::WireFormat},
    {"unknown field inside ctos_update_deck", "1A 02 20 01", Fault::WireFormat},
    {"member sent as a varint", "08 05", Fault::WireFormat},
    {"name sent as a varint", "0A 02 08 05", Fault::WireFormat},
    {"version sent length-delimited", "12 02 0A 00", Fault::WireFormat},
    {"deck card sent as fixed32", "1A 05 0D 01 02 03 04", Fault::WireFormat},
    {"invalid UTF-8 in an undeclared member field", "0A 03 12 01 FF", Fault::WireFormat},
    {"invalid UTF-8 in an undeclared envelope field", "22 01 FF", Fault::WireFormat},
    // Lengths and fixed-width values.
    {"truncated envelope", "0A 05 0A 03 61", Fault::WireFormat},
    {"length past the end", "0A 01", Fault::WireFormat},
    {"truncated length", "0A 80", Fault::WireFormat},
    {"length of 2^32 - 1", "0A FF FF FF FF 0F 00", Fault::WireFormat},
    {"length of 2^64 - 1", "0A FF FF FF FF FF FF FF FF FF 01 00", Fault::WireFormat},
    {"length past the end of its member", "0A 02 0A 03 61 62 63", Fault::WireFormat},
    {"name running out of its member onto a valid field", "0A 02 0A 02 22 00", Fault::WireFormat},
    {"truncated fixed64", "29 01 02 03 04 05 06 07", Fault::WireFormat},
    {"truncated fixed32", "2D 01 02 03", Fault::WireFormat},
    {"truncated fixed32 inside a member", "12 03 15 01 02 03 04", Fault::WireFormat},
    // Packed varints of ctos_update_deck: each must end inside its field.
    {"packed varint cut by its field's end", "1A 05 0A 01 80 08 01", Fault::WireFormat},
    {"packed varint at the end of extra", "1A 03 12 01 80", Fault::WireFormat},
    {"packed varint at the end of side", "1A 03 1A 01 FF", Fault::WireFormat},
    {"packed varint of eleven bytes", "1A 0D 0A 0B 80 80 80 80 80 80 80 80 80 80 01",
     Fault::WireFormat},
    {"wire fault before an invalid name", "0F 0A 03 0A 01 FF", Fault::WireFormat},
    // Text fields.
    {"name FF", "0A 03 0A 01 FF", Fault::Utf8},
    {"passwd FF", "12 03 1A 01 FF", Fault::Utf8},
    {"overlong name", "0A 04 0A 02 C0 80", Fault::Utf8},
    {"surrogate in passwd", "12 05 1A 03 ED A0 80", Fault::Utf8},
    {"truncated sequence", "0A 04 0A 02 E2 82", Fault::Utf8},
    {"above U+10FFFF", "0A 06 0A 04 F4 90 80 80", Fault::Utf8},
    {"valid name replaced by an invalid one", "0A 03 0A 01 61 0A 03 0A 01 FF", Fault::Utf8},
    {"invalid name in a member replaced later", "0A 03 0A 01 FF 12 00", Fault::Utf8},
    {"invalid name before a wire fault", "0A 03 0A 01 FF 0F", Fault::Utf8},
    {"invalid name before a group", "0A 03 0A 01 FF 23 24", Fault::Utf8},
    {"invalid name before an unknown field", "0A 03 0A 01 FF 22 00", Fault::Utf8},
};

}  // namespace transform::test
