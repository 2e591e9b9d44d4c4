// A plain reference for the strict reading of client envelopes, written from the wire format's
// rules for the one schema of halvane.proto, with no descriptors: it tells well-formed bytes,
// bytes whose framing is broken, and bytes whose framing is sound up to an invalid text of the
// schema, stopping at the first fault in the order of the bytes. A group is broken framing, and
// so are more than 16 fields the schema does not declare with their wire type, over the whole
// envelope; fewer are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/reference_text.hpp"

namespace fuzz {

enum class WireFault { None, Framing, Text };

namespace detail {

// The message types of the schema, as far as reading needs them.
enum class Type { Unknown, Envelope, PlayerInfo, JoinGame, UpdateDeck };

enum class FieldRole { Unknown, Message, Text, Varint, RepeatedVarints };

struct Role {
    FieldRole role = FieldRole::Unknown;
    Type message = Type::Unknown;
};

inline Role roleOf(Type type, std::uint64_t number) {
    switch (type) {
        case Type::Envelope:
            if (number == 1) return {FieldRole::Message, Type::PlayerInfo};
            if (number == 2) return {FieldRole::Message, Type::JoinGame};
            if (number == 3) return {FieldRole::Message, Type::UpdateDeck};
            break;
        case Type::PlayerInfo:
            if (number == 1) return {FieldRole::Text, Type::Unknown};
            break;
        case Type::JoinGame:
            if (number == 1 || number == 2) return {FieldRole::Varint, Type::Unknown};
            if (number == 3) return {FieldRole::Text, Type::Unknown};
            break;
        case Type::UpdateDeck:
            if (number >= 1 && number <= 3) return {FieldRole::RepeatedVarints, Type::Unknown};
            break;
        case Type::Unknown:
            break;
    }
    return {};
}

class Reader {
public:
    explicit Reader(std::string_view data) : rest_(data) {}

    bool empty() const { return rest_.empty(); }

    // A varint is at most 10 bytes and holds at most 64 bits.
    bool varint(std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (rest_.empty()) return false;
            const auto b = static_cast<unsigned char>(rest_.front());
            rest_.remove_prefix(1);
            const std::uint64_t bits = b & 0x7F;
            if (shift == 63 && bits > 1) return false;
            v |= bits << shift;
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }

    bool take(std::uint64_t n, std::string_view& out) {
        if (n > rest_.size()) return false;
        out = rest_.substr(0, static_cast<std::size_t>(n));
        rest_.remove_prefix(static_cast<std::size_t>(n));
        return true;
    }

private:
    std::string_view rest_;
};

constexpr int MAX_NESTING = 100;
constexpr std::uint64_t MAX_FIELD_NUMBER = (std::uint64_t{1} << 29) - 1;
constexpr unsigned MAX_UNKNOWN_FIELDS = 16;

// Reads fields of `type` to the end of `in`; `unknown` counts the undeclared ones so far.
inline WireFault readFields(Reader& in, Type type, int nesting, unsigned& unknown) {
    if (nesting > MAX_NESTING) return WireFault::Framing;
    while (!in.empty()) {
        std::uint64_t key;
        if (!in.varint(key)) return WireFault::Framing;
        const std::uint64_t number = key >> 3;
        if (number == 0 || number > MAX_FIELD_NUMBER) return WireFault::Framing;
        Role r = roleOf(type, number);
        const std::uint64_t wireType = key & 7;
        const bool declared =
            (wireType == 0 && (r.role == FieldRole::Varint || r.role == FieldRole::RepeatedVarints)) ||
            (wireType == 2 && r.role != FieldRole::Unknown && r.role != FieldRole::Varint);
        if (!declared) {
            // Groups and the reserved types never; any other field skipped, up to the bound.
            if (wireType != 0 && wireType != 1 && wireType != 2 && wireType != 5) {
                return WireFault::Framing;
            }
            if (++unknown > MAX_UNKNOWN_FIELDS) return WireFault::Framing;
            r = Role{};
        }
        std::string_view body;
        std::uint64_t ignored;
        switch (wireType) {
            case 0:
                if (!in.varint(ignored)) return WireFault::Framing;
                break;
            case 1:
                if (!in.take(8, body)) return WireFault::Framing;
                break;
            case 5:
                if (!in.take(4, body)) return WireFault::Framing;
                break;
            default: {  // 2
                std::uint64_t length;
                if (!in.varint(length) || !in.take(length, body)) return WireFault::Framing;
                if (r.role == FieldRole::Message) {
                    Reader inner(body);
                    const WireFault f = readFields(inner, r.message, nesting + 1, unknown);
                    if (f != WireFault::None) return f;
                } else if (r.role == FieldRole::Text) {
                    if (!decodeUtf8(body).has_value()) return WireFault::Text;
                } else if (r.role == FieldRole::RepeatedVarints) {  // packed
                    Reader values(body);
                    while (!values.empty()) {
                        if (!values.varint(ignored)) return WireFault::Framing;
                    }
                }
                break;
            }
        }
    }
    return WireFault::None;
}

}  // namespace detail

inline WireFault envelopeFault(std::string_view data) {
    detail::Reader in(data);
    unsigned unknown = 0;
    return detail::readFields(in, detail::Type::Envelope, 0, unknown);
}

}  // namespace fuzz
