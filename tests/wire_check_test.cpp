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

const WellFormed WELL_FORMED[] = {
    {"empty", ""},
    {"empty member", "0A 00"},
    {"player info", "0A 05 0A 03 61 62 63"},
    {"join game", "12 04 08 01 10 02"},
    {"two members", "0A 05 0A 03 61 62 63 12 04 08 01 10 02"},
    {"multibyte names", "0A 04 0A 02 C3 A9 0A 06 0A 04 F0 9F 98 80"},
    {"unknown envelope field", "22 00"},
    {"member sent as a varint", "08 05"},
    {"unknown member field", "12 06 08 01 10 02 48 07"},
    {"name sent as a varint", "0A 02 08 05"},
    {"invalid UTF-8 in an undeclared member field", "0A 03 12 01 FF"},
    {"invalid UTF-8 in an undeclared envelope field", "22 01 FF"},
    {"unknown fixed64 and fixed32", "29 01 02 03 04 05 06 07 08 2D 01 02 03 04"},
    {"matched group", "23 24"},
    {"matched group with fields", "23 08 01 29 01 02 03 04 05 06 07 08 24"},
    {"nested groups", "23 2B 2C 24"},
    {"invalid UTF-8 inside an unknown group", "23 12 01 FF 24"},
    {"group inside a member", "0A 02 1B 1C"},
    {"group inside ctos_update_deck", "1A 02 23 24"},
    {"largest field number", "F8 FF FF FF 0F 00"},
    {"ten-byte varint, last byte 01", "28 FF FF FF FF FF FF FF FF FF 01"},
    {"negative version", "12 0B 08 FF FF FF FF FF FF FF FF FF 01"},
    {"varint with a redundant zero byte", "28 80 00"},
    {"packed deck", "1A 04 0A 02 01 02"},
    {"unpacked deck", "1A 04 08 01 08 02"},
    {"packed negative card", "1A 0C 0A 0A FF FF FF FF FF FF FF FF FF 01"},
    {"packed deck, all three lists", "1A 09 0A 01 01 12 01 02 1A 01 03"},
};

TEST(WireChecker, RefusesEveryMalformedEnvelope) {
    for (const test::MalformedEnvelope& c : test::MALFORMED_ENVELOPES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctosChecker().check(hex(c.hex)), c.fault == test::Fault::Utf8
                                                       ? WireVerdict::InvalidUtf8
                                                       : WireVerdict::InvalidWireFormat);
    }
}

TEST(WireChecker, AcceptsWellFormedEnvelopesWithUnknownFieldsAndGroups) {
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
    // Without a depth limit these would recurse a million frames deep.
    const Bytes open(std::size_t{1} << 20, 0x23);
    EXPECT_EQ(ctosChecker().check(open), WireVerdict::InvalidWireFormat);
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
        {"truncated key inside join game", "0A 03 08 01 FF", WireVerdict::InvalidWireFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stoc.check(hex(c.hex)), c.verdict);
    }
}

}  // namespace
}  // namespace transform
