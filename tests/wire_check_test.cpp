#include "Nimbrel/transform/wire_check.hpp"

#include <gtest/gtest.h>

#include "malformed_envelopes.hpp"
#include "tabrenpb/halvane.pb.h"
#include "test_bytes.hpp"

namespace transform {
namespace {

using test::hex;

const WireChecker& ctosChecker() {
    static const WireChecker checker(tabren::VaroCtosMsg::descriptor());
    return checker;
}

struct WellFormed {
    const char* name;
    const char* hex;
};

// Every field of the schema, the ones the translator ignores among them.
const WellFormed WELL_FORMED[] = {
    {"empty", ""},
    {"empty member", "0A 00"},
    {"player info", "0A 05 0A 03 61 62 63"},
    {"join game", "12 04 08 01 10 02"},
    {"join game with every field", "12 09 08 01 10 02 1A 03 61 62 63"},
    {"join game fields out of order", "12 04 10 02 08 01"},
    {"two members", "0A 05 0A 03 61 62 63 12 04 08 01 10 02"},
    {"a member given twice", "12 02 08 01 12 02 10 02"},
    {"multibyte names", "0A 04 0A 02 C3 A9 0A 06 0A 04 F0 9F 98 80"},
    {"ten-byte varint, last byte 01", "12 0B 10 FF FF FF FF FF FF FF FF FF 01"},
    {"negative version", "12 0B 08 FF FF FF FF FF FF FF FF FF 01"},
    {"varint with a redundant zero byte", "12 03 08 80 00"},
    {"empty update deck", "1A 00"},
    {"packed deck", "1A 04 0A 02 01 02"},
    {"unpacked deck", "1A 04 08 01 08 02"},
    {"extra and side unpacked", "1A 04 10 01 18 02"},
    {"empty packed list", "1A 02 0A 00"},
    {"packed negative card", "1A 0C 0A 0A FF FF FF FF FF FF FF FF FF 01"},
    {"packed deck, all three lists", "1A 09 0A 01 01 12 01 02 1A 01 03"},
    // Fields the schema lacks, or has with another wire type: skipped, as the parser skips them,
    // up to 16 in all.
    {"unknown envelope field", "22 00"},
    {"member sent as a varint", "08 05"},
    {"unknown member field", "12 06 08 01 10 02 48 07"},
    {"name sent as a varint", "0A 02 08 05"},
    {"invalid UTF-8 in an undeclared member field", "0A 03 12 01 FF"},
    {"invalid UTF-8 in an undeclared envelope field", "22 01 FF"},
    {"unknown fixed64 and fixed32", "29 01 02 03 04 05 06 07 08 2D 01 02 03 04"},
    {"largest field number", "F8 FF FF FF 0F 00"},
    {"16 unknown envelope fields", "22 00 22 00 22 00 22 00 22 00 22 00 22 00 22 00 22 00 22 00"
                                   " 22 00 22 00 22 00 22 00 22 00 22 00"},
};

TEST(WireChecker, RefusesEveryMalformedEnvelope) {
    for (const test::MalformedEnvelope& c : test::MALFORMED_ENVELOPES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctosChecker().check(hex(c.hex)), c.fault == test::Fault::Utf8
                                                       ? WireVerdict::InvalidUtf8
                                                       : WireVerdict::InvalidWireFormat);
    }
}

TEST(WireChecker, AcceptsEveryFieldOfTheSchemaAndAFewUnknownOnes) {
    for (const WellFormed& c : WELL_FORMED) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctosChecker().check(hex(c.hex)), WireVerdict::Ok);
    }
}

TEST(WireChecker, EveryPrefixOfAWellFormedEnvelopeIsWellFormedOrAWireFault) {
    // A cut inside a text field is a length past the end, never a text fault. Each prefix is a
    // buffer of its own size, so the sanitizer build sees any read behind it.
    for (const WellFormed& c : WELL_FORMED) {
        SCOPED_TRACE(c.name);
        const Bytes in = hex(c.hex);
        for (std::size_t n = 0; n < in.size(); ++n) {
            const Bytes prefix(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_NE(ctosChecker().check(prefix), WireVerdict::InvalidUtf8) << n;
        }
    }
}

TEST(WireChecker, DeepGroupsDoNotExhaustTheStack) {
    // Were groups followed, these would recurse a million frames deep.
    const Bytes open(std::size_t{1} << 20, 0x23);
    EXPECT_EQ(ctosChecker().check(open), WireVerdict::InvalidWireFormat);
}

TEST(WireChecker, RefusesGroupsAndUnknownFieldsOfAFullSizedMessage) {
    // What a hostile client sends to make the parser hold memory: 1 MiB of one field over and
    // over. A group is refused at its first key, an unknown field at the 17th, wherever the
    // schema lets the pass look.
    struct Case {
        const char* name;
        const char* prefix;  // in front of the repeated field, its length left out
        const char* field;
    };
    const Case cases[] = {
        {"empty groups", "", "23 24"},
        {"groups nested 50 deep", "",
         "23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23"
         "23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23 23"
         "24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24"
         "24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24 24"},
        {"empty unknown strings", "", "22 00"},
        {"unknown varints", "", "28 00"},
        {"unknown varints inside join game", "12", "48 00"},
    };
    constexpr std::size_t MIB = std::size_t{1} << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes field = hex(c.field);
        Bytes body;
        while (body.size() + field.size() <= MIB - 8) {
            body.insert(body.end(), field.begin(), field.end());
        }
        Bytes in = hex(c.prefix);
        if (!in.empty()) {  // the member's length, a varint
            std::size_t n = body.size();
            for (; n >= 0x80; n >>= 7) in.push_back(static_cast<std::uint8_t>(n | 0x80));
            in.push_back(static_cast<std::uint8_t>(n));
        }
        in.insert(in.end(), body.begin(), body.end());
        EXPECT_EQ(ctosChecker().check(in), WireVerdict::InvalidWireFormat);
    }
}

TEST(WireChecker, ChecksTheTextFieldsOfAnyRoot) {
    const WireChecker stoc(tabren::VaroStocMsg::descriptor());
    struct Case {
        const char* name;
        const char* hex;
        WireVerdict verdict;
    };
    const Case cases[] = {
        {"chat", "12 06 08 01 12 02 68 69", WireVerdict::Ok},
        {"chat text FF", "12 03 12 01 FF", WireVerdict::InvalidUtf8},
        {"player-enter name FF", "1A 03 0A 01 FF", WireVerdict::InvalidUtf8},
        {"invalid UTF-8 in a wrong-typed integer field", "0A 03 12 01 FF", WireVerdict::Ok},
        {"every field of room rules",
         "0A 14 08 01 10 02 18 03 20 04 28 01 30 01 38 05 40 06 48 07 50 08", WireVerdict::Ok},
        {"truncated key inside join game", "0A 03 08 01 FF", WireVerdict::InvalidWireFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stoc.check(hex(c.hex)), c.verdict);
    }
}

}  // namespace
}  // namespace transform
