#include "Nimbrel/transform/utf16.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "Nimbrel/transform/utf8.hpp"
#include "test_bytes.hpp"

namespace transform {
namespace {

using test::field40;
using test::hex;

// A field whose first units are `head` and whose other units are all fill units.
Utf16Field filled(std::initializer_list<std::uint16_t> head) {
    Utf16Field f;
    f.fill(FILLING_TOKEN);
    // Overwrites the front of the fill. Nothing bounds the copy, so head must not hold more units
    // than the field.
    std::copy(head.begin(), head.end(), f.begin());
    return f;
}

// Expected field for n consecutive letters from first: the letters, one 0 unit if there is room,
// then fill. letters('A', 19) has 'S' at index 18 and the 0 at index 19; letters('A', 20) ends in
// 'T' with no 0. n may not exceed the field size, so callers clamp longer texts first.
Utf16Field letters(char first, std::size_t n) {
    Utf16Field f;
    f.fill(FILLING_TOKEN);
    for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint16_t>(first + i);
    // Without this test a full field would write f[20], one past its end.
    if (n < f.size()) f[n] = 0;
    return f;
}

TEST(StrToUtf16Buffer, FillsTheWholeFixedWidthField) {
    struct Case {
        const char* name;
        std::string in;
        Utf16Field units;
    };
    // U+1F600 less 0x10000 is 0xF600: its top ten bits, 0x3D, give 0xD83D and its low ten, 0x200,
    // give 0xDE00. Behind 19 letters only the first half fits, and it stays there unpaired. The
    // text with U+0000 needs the explicit length 3, since a plain literal would end at the zero. A
    // \x escape takes in every hex digit that follows, so a letter placed right after one must lie
    // outside a to f.
    const Case cases[] = {
        {"abc", "abc", filled({0x61, 0x62, 0x63, 0x0000})},
        {"empty text: terminator, then 19 fill units", "", filled({0x0000})},
        {"19 units: terminator in the last unit", "ABCDEFGHIJKLMNOPQRS", letters('A', 19)},
        {"20 units: no terminator", "ABCDEFGHIJKLMNOPQRST", letters('A', 20)},
        {"22 units: cut at 20", "ABCDEFGHIJKLMNOPQRSTUV", letters('A', 20)},
        {"surrogate pair", "a\U0001F600", filled({0x61, 0xD83D, 0xDE00, 0x0000})},
        {"pair that ends at unit 20",
         "ABCDEFGHIJKLMNOPQR\U0001F600",
         {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I',    'J',
          'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 0xD83D, 0xDE00}},
        {"pair cut between its halves",
         "ABCDEFGHIJKLMNOPQRS\U0001F600",
         {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
          'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 0xD83D}},
        {"two and three byte forms", "\u00E9\u20AC\uFFFF", filled({0x00E9, 0x20AC, 0xFFFF, 0})},
        {"largest code point", "\U0010FFFF", filled({0xDBFF, 0xDFFF, 0x0000})},
        {"U+0000 inside the text", std::string("a\0b", 3), filled({0x61, 0x0000, 0x62, 0x0000})},
        {"text of fill characters", "\uCCCC", filled({0xCCCC, 0x0000})},
        {"invalid byte", "a\xFFz", filled({0x61, 0xFFFD, 0x7A, 0x0000})},
        {"truncated sequence: one U+FFFD per byte", "a\xE2\x82", filled({0x61, 0xFFFD, 0xFFFD, 0})},
        {"overlong form", "\xC0\x80", filled({0xFFFD, 0xFFFD, 0x0000})},
        {"encoded surrogate", "\xED\xA0\x80", filled({0xFFFD, 0xFFFD, 0xFFFD, 0x0000})},
        {"above U+10FFFF", "\xF4\x90\x80\x80", filled({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(strToUtf16Buffer(c.in), c.units);
    }
}

// Runs through lengths 0 to 26. From 20 on, the expected field no longer changes: the first 20
// letters and no terminator.
TEST(StrToUtf16Buffer, EveryLengthUpToTheFieldGetsATerminatorOnlyWhenShorter) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    for (std::size_t n = 0; n <= alphabet.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(strToUtf16Buffer(alphabet.substr(0, n)),
                  letters('a', std::min(n, UTF16_BUFFER_MAX_LEN)));
    }
}

// The same field seen as bytes: 0xD83D comes out as 3D D8. The rows of 19 units and more spell out
// all 40 bytes, so the terminator, or its absence, shows at the very end.
TEST(Utf16FieldBytes, FortyBytesLowByteFirst) {
    struct Case {
        const char* name;
        std::string in;
        Bytes bytes;
    };
    const Case cases[] = {
        {"abc", "abc", field40(hex("61 00 62 00 63 00 00 00"))},
        {"empty text", "", field40(hex("00 00"))},
        {"19 units", "ABCDEFGHIJKLMNOPQRS",
         hex("41 00 42 00 43 00 44 00 45 00 46 00 47 00 48 00 49 00 4A 00"
             "4B 00 4C 00 4D 00 4E 00 4F 00 50 00 51 00 52 00 53 00 00 00")},
        {"20 units", "ABCDEFGHIJKLMNOPQRST",
         hex("41 00 42 00 43 00 44 00 45 00 46 00 47 00 48 00 49 00 4A 00"
             "4B 00 4C 00 4D 00 4E 00 4F 00 50 00 51 00 52 00 53 00 54 00")},
        {"22 units", "ABCDEFGHIJKLMNOPQRSTUV",
         hex("41 00 42 00 43 00 44 00 45 00 46 00 47 00 48 00 49 00 4A 00"
             "4B 00 4C 00 4D 00 4E 00 4F 00 50 00 51 00 52 00 53 00 54 00")},
        {"surrogate pair", "a\U0001F600", field40(hex("61 00 3D D8 00 DE 00 00"))},
        {"pair cut between its halves", "ABCDEFGHIJKLMNOPQRS\U0001F600",
         hex("41 00 42 00 43 00 44 00 45 00 46 00 47 00 48 00 49 00 4A 00"
             "4B 00 4C 00 4D 00 4E 00 4F 00 50 00 51 00 52 00 53 00 3D D8")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Utf16FieldBytes b = uint16BufToByteBuf(strToUtf16Buffer(c.in));
        // The field's bytes are copied into a Bytes so that they compare with the table's type.
        EXPECT_EQ(Bytes(b.begin(), b.end()), c.bytes);
    }
}

TEST(Uint16BufToByteBuf, AnyNumberOfUnits) {
    EXPECT_EQ(uint16BufToByteBuf(std::span<const std::uint16_t>()), Bytes());
    // 0x00FF and 0xFF00 mirror each other, so swapped bytes would show. The fill value and the 0
    // are plain data here and neither ends the output.
    const std::vector<std::uint16_t> units = {0x1234, 0x00FF, 0xFF00, 0xCCCC, 0x0000};
    EXPECT_EQ(uint16BufToByteBuf(std::span<const std::uint16_t>(units)),
              hex("34 12 FF 00 00 FF CC CC 00 00"));
}

// A unit is taken only when at least one more byte follows it. Two bytes give nothing, three give
// 0x0201, four still give just that one, and five give two units.
TEST(ChunkBytesToUint16s, NeverTakesTheLastWholeUnit) {
    const Bytes in = hex("01 02 03 04 05 06");
    // Indexed by prefix length, so it needs one entry more than in has bytes.
    const std::vector<std::vector<std::uint16_t>> expected = {
        {}, {}, {}, {0x0201}, {0x0201}, {0x0201, 0x0403}, {0x0201, 0x0403},
    };
    for (std::size_t n = 0; n <= in.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(chunkBytesToUint16s(ByteView(in).first(n)), expected[n]);
    }
}

TEST(Utf16BufferToStr, DecodesAllButTheLastUnit) {
    struct Case {
        const char* name;
        Bytes in;
        std::string out;
    };
    const Case cases[] = {
        {"terminator not taken", hex("61 00 62 00 00 00"), "ab"},
        {"last letter not taken", hex("61 00 62 00"), "a"},
        {"odd byte ignored", hex("61 00 62"), "a"},
        {"odd length takes every whole unit", hex("61 00 62 00 63"), "ab"},
        {"U+0000 kept", hex("61 00 00 00 CC CC"), std::string("a\0", 2)},
        {"fill unit inside the text", hex("CC CC 00 00"), "\uCCCC"},
        {"nothing stops at a 0 unit", hex("00 00 61 00 00 00"), std::string("\0a", 2)},
        {"surrogate pair", hex("3D D8 00 DE 00 00"), "\xF0\x9F\x98\x80"},
        {"largest code point", hex("FF DB FF DF 00 00"), "\U0010FFFF"},
        {"unpaired high surrogate", hex("3D D8 41 00 00 00"), "\uFFFDA"},
        {"low half is the untaken last unit", hex("3D D8 00 DE"), "\uFFFD"},
        {"lone low surrogate", hex("00 DE 41 00 00 00"), "\uFFFDA"},
        {"two high surrogates, then a low one", hex("3D D8 3D D8 00 DE 00 00"), "\uFFFD\U0001F600"},
        {"low before high", hex("00 DE 3D D8 00 00"), "\uFFFD\uFFFD"},
        {"two and three byte forms", hex("E9 00 AC 20 FF FF 00 00"), "\u00E9\u20AC\uFFFF"},
        {"empty", {}, ""},
        {"one byte", hex("61"), ""},
        {"two bytes", hex("61 00"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf16BufferToStr(c.in), c.out);
    }
}

TEST(Utf16BufferToStr, RandomBytesGiveValidUtf8) {
    // A fixed seed makes each run draw the same inputs, so a reported round can be repeated.
    std::mt19937 rng(20240601);
    // Surrogates and their neighbours are far likelier than in uniform bytes.
    const std::uint8_t highBytes[] = {0xD8, 0xDB, 0xDC, 0xDF, 0xD7, 0xE0, 0x00, 0xFF, 0xCC};
    for (int round = 0; round < 20000; ++round) {
        Bytes in(rng() % 64);
        for (std::size_t i = 0; i < in.size(); ++i) {
            // Odd positions hold the high byte of a unit, the half that decides whether it is a
            // surrogate. About half of them come from highBytes, the rest are uniform.
            in[i] = (i % 2 == 1 && rng() % 2 == 0) ? highBytes[rng() % std::size(highBytes)]
                                                   : static_cast<std::uint8_t>(rng());
        }
        const std::string s = utf16BufferToStr(in);
        ASSERT_TRUE(isValidUtf8(s)) << "round " << round;
    }
}

TEST(Utf16BufferToStr, ReadsBackTheUnitsOfAnyTextAndItsTerminator) {
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        std::vector<std::uint16_t> units;
        for (auto n = rng() % 12; n > 0; --n) {
            char32_t cp;
            do {
                cp = static_cast<char32_t>(rng() % 5 == 0 ? rng() % 0x110000 : rng() % 0x800);
            } while (cp >= 0xD800 && cp <= 0xDFFF);
            char bytes[4];
            s.append(bytes, putUtf8(bytes, cp));
            if (cp < 0x10000) {
                units.push_back(static_cast<std::uint16_t>(cp));
            } else {
                units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            }
        }
        units.push_back(0);
        ASSERT_EQ(utf16BufferToStr(uint16BufToByteBuf(std::span<const std::uint16_t>(units))), s)
            << "round " << round;
    }
}

TEST(IsValidUtf8, RefusesOverlongSurrogatesAndBeyondTheLastCodePoint) {
    struct Case {
        const char* name;
        std::string in;
        bool valid;
    };
    // The valid rows hold the smallest and largest code point of each length and both sides of the
    // surrogate gap, U+D7FF and U+E000. Many refused rows sit one step outside: E0 9F BF would
    // spell U+07FF, which fits in two bytes. The rows behind eight or sixteen ASCII bytes would
    // expose a scan that stops looking after a plain run.
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII", "hello, world", true},
        {"NUL", std::string("\0", 1), true},
        {"two bytes", "\xC2\x80\xDF\xBF", true},
        {"three bytes", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", true},
        {"four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
        {"non-ASCII behind eight ASCII bytes", "abcdefgh\xC3\xA9", true},
        {"lone continuation", "\x80", false},
        {"overlong two bytes", "\xC0\x80", false},
        {"overlong C1", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF", "\xFF", false},
        {"truncated at the end", "abcdefg\xC3", false},
        {"truncated three bytes", "\xE2\x82", false},
        {"bad continuation", "\xC3\x28", false},
        {"bad third byte", "\xE2\x82\x28", false},
        {"invalid behind eight ASCII bytes", "abcdefgh\xFF", false},
        {"invalid behind sixteen ASCII bytes", "abcdefghijklmnop\x80xyz", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidUtf8(c.in), c.valid);
    }
}

TEST(DecodeRune, TakesOneByteForEachInvalidStart) {
    struct Case {
        const char* name;
        std::string in;
        char32_t rune;
        std::size_t width;
    };
    // Width tells a bad byte from a genuine U+FFFD: both give the same rune, but the first has
    // width 1 and the second 3. A caller that advances by width therefore meets each byte of a
    // truncated sequence in turn.
    const Case cases[] = {
        {"ASCII", "ab", U'a', 1},
        {"two bytes", "\xC3\xA9x", 0xE9, 2},
        {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
        {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
        {"truncated", "\xF0\x9F\x98", REPLACEMENT_CHARACTER, 1},
        {"continuation first", "\xBF", REPLACEMENT_CHARACTER, 1},
        {"overlong", "\xE0\x80\x80", REPLACEMENT_CHARACTER, 1},
        {"surrogate", "\xED\xB0\x80", REPLACEMENT_CHARACTER, 1},
        {"U+FFFD itself", "\xEF\xBF\xBD", REPLACEMENT_CHARACTER, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedRune r = decodeRune(c.in);
        EXPECT_EQ(r.rune, c.rune);
        EXPECT_EQ(r.width, c.width);
    }
}

TEST(PutUtf8, ShortestFormAtEveryBoundary) {
    struct Case {
        char32_t cp;
        std::string out;
    };
    const Case cases[] = {
        {0x0, std::string("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.cp));
        std::string buffer = "x....x";  // room for the longest form, marked on both sides
        char* const at = buffer.data() + 1;
        EXPECT_EQ(putUtf8(at, c.cp) - at, static_cast<std::ptrdiff_t>(c.out.size()));
        EXPECT_EQ(utf8Length(c.cp), c.out.size());
        EXPECT_EQ(buffer, "x" + c.out + std::string("....x").substr(c.out.size()));
    }
}

}  // namespace
}  // namespace transform
