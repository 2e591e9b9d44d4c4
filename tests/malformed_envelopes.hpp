// Client envelopes that must not decode, one for each way the wire format or a text field can be
// broken, and well-framed ones that hold a group or more fields the schema lacks than are let
// through. Several are inputs that the generated C++ parser alone would accept or misread (keys
// cut to 32 bits, an overflowing tenth varint byte, groups), so the strict pass in front of it
// must see them.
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
    // Fields the schema does not declare, or not with that wire type: 16 are skipped, as the
    // parser does, and one more refuses the envelope, wherever they stand.
    {"17 unknown envelope fields", "22 00 22 00 22 00 22 00 22 00 22 00 22 00 22 00 22 00 22 00"
                                   " 22 00 22 00 22 00 22 00 22 00 22 00 22 00",
     Fault::WireFormat},
    // One before the member, 15 in it, and the 17th behind it.
    {"17 unknown fields inside and around a member",
     "28 00 12 20 08 01 48 00 48 00 48 00 48 00 48 00 48 00 48 00 48 00 48 00 48 00 48 00 48 00"
     " 48 00 48 00 48 00 29 01 02 03 04 05 06 07 08",
     Fault::WireFormat},
    {"invalid name before a group", "0A 03 0A 01 FF 23 24", Fault::Utf8},
    {"invalid name before an unknown field", "0A 03 0A 01 FF 22 00", Fault::Utf8},
};

}  // namespace transform::test
