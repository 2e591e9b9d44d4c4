// A strict pass over proto3 binary data, run before the generated parser.
//
// The C++ runtime reports a failed parse only as a flag, and it accepts some inputs that the wire
// format forbids: it cuts a field key to 32 bits, so field numbers of 2^29 and above wrap onto
// small ones, and it lets a ten-byte varint overflow. This pass refuses every malformed input and
// tells the two kinds of failure apart, walking the bytes in order and stopping at the first
// fault, as a sequential decoder would:
//   - InvalidWireFormat: a truncated varint or one over ten bytes (or overflowing 64 bits), a
//     field number of 0 or above 2^29 - 1, a reserved wire type (6, 7), a length past the end of
//     the data or of the enclosing message, a packed list that does not end with its field; a
//     group (wire types 3 and 4) anywhere; and more than 16 fields the schema does not declare
//     (or not with that wire type), counted over the whole message;
//   - InvalidUtf8: a proto3 string field of the schema whose bytes are not valid UTF-8.
// Fields are matched against the schema's descriptors. The runtime keeps each field it does not
// know in the message's unknown-field set, with a heap allocation for every group and
// length-delimited one: a 1 MiB envelope of empty groups or empty unknown strings held about 20
// to 28 MB while parsed (unknown varints 12 MB), memory the allocator keeps after the session.
// Groups are refused outright, since proto3 has none; a few unknown fields are let through, so
// that a client of a newer schema with a field more still works, and the bound keeps what they
// cost to a few entries.
// One pass, no allocation, recursion only into the schema's own messages.
#pragma once

#include <cstdint>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"

namespace google::protobuf {
class Descriptor;
}

namespace transform {

enum class WireVerdict { Ok, InvalidWireFormat, InvalidUtf8 };

class WireChecker {
public:
    // Builds the tables for `root` and every message type reachable from it. Not cheap: make one
    // per schema and keep it; check() is then safe to call from any thread.
    explicit WireChecker(const google::protobuf::Descriptor* root);

    WireVerdict check(ByteView data) const;

private:
    enum class Kind : std::uint8_t {
        Unknown,
        Varint,   // int32, int64, uint32, uint64, sint32, sint64, bool, enum
        Fixed32,  // fixed32, sfixed32, float
        Fixed64,  // fixed64, sfixed64, double
        Opaque,   // bytes, and strings that are not checked for UTF-8
        Utf8,     // proto3 string
        Message,
    };
    struct Field {
        Kind kind = Kind::Unknown;
        bool repeated = false;
        std::uint32_t message = 0;  // index into layouts_ when kind is Message
    };
    struct Layout {
        std::vector<Field> byNumber;  // indexed by field number; numbers beyond are unknown
    };

    std::uint32_t addLayout(const google::protobuf::Descriptor* type);
    static bool declares(const Field& field, std::uint32_t wireType);
    WireVerdict checkFields(const std::uint8_t*& p, const std::uint8_t* end, const Layout& layout,
                            int depth, unsigned& unknown) const;

    std::vector<Layout> layouts_;
    std::vector<const google::protobuf::Descriptor*> types_;
};

}  // namespace transform
