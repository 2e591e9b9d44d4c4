#include "Nimbrel/transform/wire_check.hpp"

#include <google/protobuf/descriptor.h>

#include <string_view>

#include "Nimbrel/transform/utf8.hpp"

namespace transform {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

constexpr std::uint64_t MAX_FIELD_NUMBER = (1u << 29) - 1;
// Nesting of messages, as deep as the generated parser goes by default.
constexpr int MAX_DEPTH = 100;
// Fields the schema does not declare (or not with their wire type), in one message and all it
// holds. A client built from a newer schema may send a few, which the parser keeps aside and the
// translator ignores; each costs the parser an entry of tens of bytes beside its own bytes, so
// beyond this many the message is refused: a message costs at most its size and this many
// entries while parsed, instead of 12 to 28 bytes per byte of it.
constexpr unsigned MAX_UNKNOWN_FIELDS = 16;

enum WireType : std::uint32_t {
    VARINT = 0,
    FIXED64 = 1,
    LENGTH_DELIMITED = 2,
    START_GROUP = 3,
    END_GROUP = 4,
    FIXED32 = 5,
};

// At most ten bytes, and the tenth may only carry the 64th bit.
inline bool readVarint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
        if (p == end) return false;
        const std::uint8_t b = *p++;
        if (i == 9 && b > 1) return false;
        v |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if (b < 0x80) return true;
    }
    return false;
}

inline bool skipBytes(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(end - p)) return false;
    p += n;
    return true;
}

inline bool readLength(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& n) {
    return readVarint(p, end, n) && n <= static_cast<std::uint64_t>(end - p);
}

}  // namespace

WireChecker::WireChecker(const Descriptor* root) { addLayout(root); }

std::uint32_t WireChecker::addLayout(const Descriptor* type) {
    for (std::uint32_t i = 0; i < types_.size(); ++i) {
        if (types_[i] == type) return i;
    }
    const auto index = static_cast<std::uint32_t>(layouts_.size());
    types_.push_back(type);
    layouts_.emplace_back();

    int maxNumber = 0;
    for (int i = 0; i < type->field_count(); ++i) {
        if (type->field(i)->number() > maxNumber) maxNumber = type->field(i)->number();
    }
    std::vector<Field> byNumber(static_cast<std::size_t>(maxNumber) + 1);
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* f = type->field(i);
        Field& field = byNumber[static_cast<std::size_t>(f->number())];
        field.repeated = f->is_repeated();
        switch (f->type()) {
            case FieldDescriptor::TYPE_INT32:
            case FieldDescriptor::TYPE_INT64:
            case FieldDescriptor::TYPE_UINT32:
            case FieldDescriptor::TYPE_UINT64:
            case FieldDescriptor::TYPE_SINT32:
            case FieldDescriptor::TYPE_SINT64:
            case FieldDescriptor::TYPE_BOOL:
            case FieldDescriptor::TYPE_ENUM:
                field.kind = Kind::Varint;
                break;
            case FieldDescriptor::TYPE_FIXED32:
            case FieldDescriptor::TYPE_SFIXED32:
            case FieldDescriptor::TYPE_FLOAT:
                field.kind = Kind::Fixed32;
                break;
            case FieldDescriptor::TYPE_FIXED64:
            case FieldDescriptor::TYPE_SFIXED64:
            case FieldDescriptor::TYPE_DOUBLE:
                field.kind = Kind::Fixed64;
                break;
            case FieldDescriptor::TYPE_STRING:
                field.kind = f->file()->syntax() == FileDescriptor::SYNTAX_PROTO3 ? Kind::Utf8
                                                                                  : Kind::Opaque;
                break;
            case FieldDescriptor::TYPE_BYTES:
                field.kind = Kind::Opaque;
                break;
            case FieldDescriptor::TYPE_MESSAGE:
                field.kind = Kind::Message;
                field.message = addLayout(f->message_type());  // may grow layouts_
                break;
            case FieldDescriptor::TYPE_GROUP:
                field.kind = Kind::Unknown;  // proto2 only, and refused like any group
                break;
        }
    }
    layouts_[index].byNumber = std::move(byNumber);
    return index;
}

WireVerdict WireChecker::check(ByteView data) const {
    const std::uint8_t* p = data.data();
    unsigned unknown = 0;
    return checkFields(p, p + data.size(), layouts_[0], 0, unknown);
}

// Whether the schema declares `field` with this wire type: a repeated scalar comes either one
// value per key or packed into one length-delimited field.
bool WireChecker::declares(const Field& field, std::uint32_t wireType) {
    switch (wireType) {
        case VARINT:
            return field.kind == Kind::Varint;
        case FIXED64:
            return field.kind == Kind::Fixed64;
        case FIXED32:
            return field.kind == Kind::Fixed32;
        case LENGTH_DELIMITED:
            return field.kind == Kind::Message || field.kind == Kind::Utf8 ||
                   field.kind == Kind::Opaque || (field.repeated && field.kind != Kind::Unknown);
        case START_GROUP:
        case END_GROUP:
        default:  // 6 and 7 are reserved
            return false;
    }
}

// Checks the fields of one message of `layout` from `p` up to `end`.
WireVerdict WireChecker::checkFields(const std::uint8_t*& p, const std::uint8_t* end,
                                     const Layout& layout, int depth, unsigned& unknown) const {
    constexpr auto BAD = WireVerdict::InvalidWireFormat;
    if (depth > MAX_DEPTH) return BAD;
    while (p != end) {
        std::uint64_t key;
        if (!readVarint(p, end, key)) return BAD;
        const std::uint64_t number = key >> 3;
        const auto wireType = static_cast<std::uint32_t>(key & 7);
        if (number == 0 || number > MAX_FIELD_NUMBER) return BAD;
        Field field = number < layout.byNumber.size() ? layout.byNumber[number] : Field{};
        if (!declares(field, wireType)) {
            // Groups (proto3 has none) and the reserved types are never taken; any other field
            // is skipped by its framing, as the parser keeps it, up to the bound.
            const bool skippable = wireType == VARINT || wireType == FIXED64 ||
                                   wireType == FIXED32 || wireType == LENGTH_DELIMITED;
            if (!skippable || ++unknown > MAX_UNKNOWN_FIELDS) return BAD;
            field = Field{};
        }

        switch (wireType) {
            case VARINT: {
                std::uint64_t v;
                if (!readVarint(p, end, v)) return BAD;
                break;
            }
            case FIXED64:
                if (!skipBytes(p, end, 8)) return BAD;
                break;
            case FIXED32:
                if (!skipBytes(p, end, 4)) return BAD;
                break;
            default: {  // LENGTH_DELIMITED: no other gets here
                std::uint64_t n;
                if (!readLength(p, end, n)) return BAD;
                const std::uint8_t* bodyEnd = p + n;
                if (field.kind == Kind::Message) {
                    const WireVerdict v =
                        checkFields(p, bodyEnd, layouts_[field.message], depth + 1, unknown);
                    if (v != WireVerdict::Ok) return v;
                } else if (field.kind == Kind::Utf8) {
                    const std::string_view s(reinterpret_cast<const char*>(p), n);
                    if (!isValidUtf8(s)) return WireVerdict::InvalidUtf8;
                } else if (field.repeated && field.kind == Kind::Varint) {  // packed
                    for (const std::uint8_t* q = p; q != bodyEnd;) {
                        std::uint64_t v;
                        if (!readVarint(q, bodyEnd, v)) return BAD;
                    }
                } else if (field.repeated && field.kind == Kind::Fixed32) {
                    if (n % 4 != 0) return BAD;
                } else if (field.repeated && field.kind == Kind::Fixed64) {
                    if (n % 8 != 0) return BAD;
                }
                p = bodyEnd;
                break;
            }
        }
    }
    return WireVerdict::Ok;
}

}  // namespace transform
