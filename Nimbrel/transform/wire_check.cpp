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
// Nesting of messages and groups, as deep as the generated parser goes by default.
constexpr int MAX_DEPTH = 100;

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
                field.kind = Kind::Unknown;  // proto2 only; its framing is still checked
                break;
        }
    }
    layouts_[index].byNumber = std::move(byNumber);
    return index;
}

WireVerdict WireChecker::check(ByteView data) const {
    const std::uint8_t* p = data.data();
    const std::uint8_t* end = p + data.size();
    return checkFields(p, end, &layouts_[0], 0, 0);
}

// Checks fields from `p` up to `end`. Inside a group (openGroup != 0) it returns after that
// group's end key, leaving `p` behind it; `layout` is null for an unknown group.
WireVerdict WireChecker::checkFields(const std::uint8_t*& p, const std::uint8_t* end,
                                     const Layout* layout, std::uint32_t openGroup,
                                     int depth) const {
    constexpr auto BAD = WireVerdict::InvalidWireFormat;
    if (depth > MAX_DEPTH) return BAD;
    while (p != end) {
        std::uint64_t key;
        if (!readVarint(p, end, key)) return BAD;
        const std::uint64_t number = key >> 3;
        const auto wireType = static_cast<std::uint32_t>(key & 7);
        if (number == 0 || number > MAX_FIELD_NUMBER) return BAD;

        Field field;
        if (layout != nullptr && number < layout->byNumber.size()) field = layout->byNumber[number];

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
            case LENGTH_DELIMITED: {
                std::uint64_t n;
                if (!readLength(p, end, n)) return BAD;
                const std::uint8_t* bodyEnd = p + n;
                if (field.kind == Kind::Message) {
                    const WireVerdict v =
                        checkFields(p, bodyEnd, &layouts_[field.message], 0, depth + 1);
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
            case START_GROUP: {
                const WireVerdict v =
                    checkFields(p, end, nullptr, static_cast<std::uint32_t>(number), depth + 1);
                if (v != WireVerdict::Ok) return v;
                break;
            }
            case END_GROUP:
                if (openGroup == 0 || number != openGroup) return BAD;
                return WireVerdict::Ok;
            default:  // 6 and 7 are reserved
                return BAD;
        }
    }
    return openGroup == 0 ? WireVerdict::Ok : BAD;
}

}  // namespace transform
