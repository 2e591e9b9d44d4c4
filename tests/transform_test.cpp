/*
 * Checks Transform in both directions: serialized protobuf envelopes into little-endian frames
 * with fixed-width text fields, and frames back into envelopes. Tables of hand-written bytes pin
 * the exact output and error texts, while seeded random rounds either build the expected frame
 * themselves or parse the result with the generated protobuf classes. Transform returns the output
 * bytes and an error; successful cases check the error before comparing bytes, and the tables of
 * refused input also require the output to be empty. The remaining tests cover unknown directions
 * and calls from several threads at once.
 */
#include "Nimbrel/transform/transform.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "malformed_envelopes.hpp"
#include "tabrenpb/halvane.pb.h"
#include "test_bytes.hpp"

namespace transform {
namespace {

namespace pb = tabren;
using test::bytes;
using test::concat;
using test::field40;
using test::hex;
using test::repeated;

// Keeps the low 16 bits, low byte first: 300 (0x012C) gives 2C 01, and anything above bit 15 is
// dropped.
Bytes le16(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// Needs no mask on the first half, because le16 drops the upper 16 bits itself.
Bytes le32(std::uint32_t v) { return concat({le16(v), le16(v >> 16)}); }

// A server frame of kind `proto` around `payload`, its PacketLen derived from the payload.
Bytes frameOf(std::uint8_t proto, ByteView payload) {
    // PacketLen counts the kind byte and the payload but not its own two bytes, so a 40-byte
    // payload gives 41, or 29 00. A payload above 65,534 bytes would wrap the length. The view of
    // proto and the le16 temporary live until concat has copied them.
    return concat({le16(static_cast<std::uint32_t>(payload.size() + 1)), {&proto, 1}, payload});
}

Bytes envelope(const pb::VaroCtosMsg& env) { return bytes(env.SerializeAsString()); }

Bytes joinGameEnvelope(std::int32_t version, std::int32_t gameid, const std::string& passwd) {
    pb::VaroCtosMsg env;
    env.mutable_ctos_join_game()->set_version(version);
    env.mutable_ctos_join_game()->set_gameid(gameid);
    env.mutable_ctos_join_game()->set_passwd(passwd);
    return envelope(env);
}

Bytes playerInfoEnvelope(const std::string& name) {
    pb::VaroCtosMsg env;
    env.mutable_ctos_player_info()->set_name(name);
    return envelope(env);
}

// Length 0x29 is 41: the kind byte, 16, and the 40-byte name field. The CC fill is part of the
// comparison, so Transform has to write it too.
const Bytes ABC_FRAME = concat({hex("29 00 10"), field40(hex("61 00 62 00 63 00 00 00"))});
// Length 0x31 is 49: one kind byte, two of version, two zero bytes, four of gameid and the 40-byte
// password field.
const Bytes JOIN_1_2_FRAME =
    concat({hex("31 00 12 01 00 00 00 02 00 00 00"), field40(hex("00 00"))});

TEST(TransformClientToServer, OneEnvelopeBecomesOneFrame) {
    struct Case {
        const char* name;
        Bytes in;
        Bytes frame;
    };
    // In the first row, 0A 05 opens envelope field 1 with five bytes, and 0A 03 inside it opens
    // the three-byte name. A different member replaces the earlier one, while the same member sent
    // twice merges: version 1 from the first part and gameid 2 from the second both survive.
    // Version -1 keeps only its low 16 bits, FF FF, followed by two zero bytes. A 26-letter name
    // is cut after 20 units, T being the last, and then has no terminator.
    const Case cases[] = {
        {"player info abc", hex("0A 05 0A 03 61 62 63"), ABC_FRAME},
        {"empty player-info member", hex("0A 00"),
         concat({hex("29 00 10"), field40(hex("00 00"))})},
        {"join game", hex("12 04 08 01 10 02"), JOIN_1_2_FRAME},
        {"empty join-game member", hex("12 00"),
         concat({hex("31 00 12 00 00 00 00 00 00 00 00"), field40(hex("00 00"))})},
        {"last member wins: join game", hex("0A 05 0A 03 61 62 63 12 04 08 01 10 02"),
         JOIN_1_2_FRAME},
        {"last member wins: player info", hex("12 04 08 01 10 02 0A 05 0A 03 61 62 63"), ABC_FRAME},
        {"repeated member merges", hex("12 02 08 01 12 02 10 02"), JOIN_1_2_FRAME},
        {"last name wins", hex("0A 03 0A 01 7A 0A 05 0A 03 61 62 63"), ABC_FRAME},
        {"unknown member field ignored", hex("12 06 08 01 10 02 48 07"), JOIN_1_2_FRAME},
        {"unknown envelope field ignored", hex("22 00 0A 05 0A 03 61 62 63"), ABC_FRAME},
        {"U+0000 in a name", hex("0A 05 0A 03 61 00 62"),
         concat({hex("29 00 10"), field40(hex("61 00 00 00 62 00 00 00"))})},
        {"negative integers, ten-byte varints", joinGameEnvelope(-1, -2, "pw"),
         concat({hex("31 00 12 FF FF 00 00 FE FF FF FF"), field40(hex("70 00 77 00 00 00"))})},
        {"name longer than the field", playerInfoEnvelope("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
         hex("29 00 10 41 00 42 00 43 00 44 00 45 00 46 00 47 00 48 00 49 00 4A 00"
             "4B 00 4C 00 4D 00 4E 00 4F 00 50 00 51 00 52 00 53 00 54 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, err] = Transform(c.in, ProtobufToRawBuf);
        ASSERT_FALSE(err) << err.text;
        EXPECT_EQ(out, c.frame);
    }
}

TEST(TransformClientToServer, EnvelopesWithoutATranslatedMemberAreUnhandled) {
    struct Case {
        const char* name;
        // Held as text and decoded in the loop; this member hides the hex() function only inside
        // the struct.
        const char* hex;
    };
    // The member set last decides, so an update deck after a valid player info makes the whole
    // envelope unhandled. 08 05 is field 1 with the varint wire type; the parser keeps it as an
    // unknown field and no member is set.
    const Case cases[] = {
        {"empty message", ""},
        {"update deck", "1A 04 0A 02 01 02"},
        {"empty update deck", "1A 00"},
        {"update deck after player info", "0A 05 0A 03 61 62 63 1A 00"},
        {"only field 4", "22 00"},
        {"player info sent as a varint", "08 05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, err] = Transform(hex(c.hex), ProtobufToRawBuf);
        EXPECT_EQ(err.text, "Unhandled VaroCtosMsg type");
        EXPECT_TRUE(out.empty());
    }
}

TEST(TransformClientToServer, MalformedEnvelopesGiveTheDecoderTexts) {
    for (const test::MalformedEnvelope& c : test::MALFORMED_ENVELOPES) {
        SCOPED_TRACE(c.name);
        auto [out, err] = Transform(hex(c.hex), ProtobufToRawBuf);
        // The texts are written out here, so a change of wording in the constants that other tests
        // compare with still shows up.
        EXPECT_EQ(err.text, c.fault == test::Fault::Utf8
                                ? "string field contains invalid UTF-8"
                                : "proto: cannot parse invalid wire-format data");
        EXPECT_TRUE(out.empty());
    }
}

TEST(TransformClientToServer, EnvelopesLargerThanTheScratchBlockTranslateAlike) {
    // These parse on the heap, not on the thread's arena; the result is the same.
    struct Case {
        const char* name;
        Bytes in;
        Bytes frame;
    };
    // Each round sets members 1, 2 and 3 in turn, and each one discards the member before it.
    // 2,000 rounds of 6 bytes make 12,000 bytes. concat builds a new vector before the assignment,
    // so its view of the old contents stays valid while they are copied.
    Bytes switching;
    for (int i = 0; i < 2000; ++i) switching = concat({switching, hex("0A 00 12 00 1A 00")});
    // Each round sends version 1 to the same member again, 8,000 bytes in all; the gameid comes
    // only in the final part.
    Bytes merging;
    for (int i = 0; i < 2000; ++i) merging = concat({merging, hex("12 02 08 01")});
    const Case cases[] = {
        {"members switched 6,000 times, join game last",
         concat({switching, hex("12 04 08 01 10 02")}), JOIN_1_2_FRAME},
        {"join game given 2,000 times", concat({merging, hex("12 02 10 02")}), JOIN_1_2_FRAME},
        {"a name of 5,000 letters", playerInfoEnvelope(std::string(5000, 'A')),
         hex("29 00 10 41 00 41 00 41 00 41 00 41 00 41 00 41 00 41 00 41 00 41 00"
             "41 00 41 00 41 00 41 00 41 00 41 00 41 00 41 00 41 00 41 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps every row above 4,096 bytes, so that a shortened case cannot leave the large-input
        // path unnoticed.
        ASSERT_GT(c.in.size(), 4096u);
        auto [out, err] = Transform(c.in, ProtobufToRawBuf);
        ASSERT_FALSE(err) << err.text;
        EXPECT_EQ(out, c.frame);
    }
    // A valid 12,000-byte start followed by a name holding the byte FF, which never occurs in
    // UTF-8: a large input must report the same error as a small one.
    Bytes invalid = switching;
    invalid = concat({invalid, hex("0A 03 0A 01 FF")});
    EXPECT_EQ(Transform(invalid, ProtobufToRawBuf).second.text, INVALID_UTF8_ERROR);
}

TEST(TransformClientToServer, DeepMatchedGroupsAreAWireFault) {
    // 0x23 opens a group for field 4 (4 * 8 + 3) and 0x24 closes it (4 * 8 + 4). All 100,000
    // groups are closed properly, so the depth alone is the reason for refusal, and it must come
    // back as an error instead of exhausting the stack.
    const Bytes in = concat({repeated(0x23, 100000), repeated(0x24, 100000)});
    auto [out, err] = Transform(in, ProtobufToRawBuf);
    EXPECT_EQ(err.text, WIRE_FORMAT_ERROR);
}

TEST(TransformClientToServer, RefusedInputWritesNothingToStderr) {
    // The protobuf library can log parse problems by itself, so the capture has to be running
    // before the first call.
    testing::internal::CaptureStderr();
    const auto invalidName = Transform(hex("0A 03 0A 01 FF"), ProtobufToRawBuf);
    for (const test::MalformedEnvelope& c : test::MALFORMED_ENVELOPES) {
        (void)Transform(hex(c.hex), ProtobufToRawBuf);
    }
    // Also ends the capture, so it comes before the checks.
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(invalidName.second.text, INVALID_UTF8_ERROR);
    EXPECT_EQ(written, "");
}

TEST(TransformClientToServer, AnyJoinGameRequestBecomesItsFrame) {
    // The standard fixes the sequence of mt19937 for a given seed, so a failing round fails again
    // on the next run.
    std::mt19937 rng(4242);
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int round = 0; round < 500; ++round) {
        const auto version = static_cast<std::int32_t>(rng());
        const auto gameid = static_cast<std::int32_t>(rng());
        // Lengths run from 0 to 25, so passwords below, at and above the 20-unit field all occur.
        std::string passwd(rng() % 26, ' ');
        for (char& ch : passwd) ch = letters[rng() % letters.size()];

        Bytes units;
        // The letters are ASCII, so each one is a single unit with a zero high byte.
        for (std::size_t i = 0; i < std::min<std::size_t>(passwd.size(), 20); ++i) {
            units.insert(units.end(), {static_cast<std::uint8_t>(passwd[i]), 0x00});
        }
        // The terminator is written only where it fits: 19 letters take 38 bytes and the
        // terminator the last two, while 20 letters fill all 40.
        if (passwd.size() < 20) units.insert(units.end(), {0x00, 0x00});
        // The upper half of version is lost and two zero bytes stand in its place; gameid keeps
        // all 32 bits.
        const Bytes want =
            concat({hex("31 00 12"), le16(static_cast<std::uint32_t>(version)), hex("00 00"),
                    le32(static_cast<std::uint32_t>(gameid)), field40(units)});

        auto [out, err] = Transform(joinGameEnvelope(version, gameid, passwd), ProtobufToRawBuf);
        ASSERT_FALSE(err) << err.text;
        ASSERT_EQ(out, want) << "version " << version << " gameid " << gameid << " " << passwd;
    }
}

TEST(TransformServerToClient, OneFrameBecomesOneEnvelope) {
    struct Case {
        const char* name;
        Bytes in;
        Bytes envelope;
    };
    // The 17-byte record in order: lflist 1 (four bytes), rule 0, mode 0, duel_rule 5,
    // no_check_deck 0, no_shuffle_deck 1, start_lp 300 (2C 01 00 00), start_hand 5, draw_count 1,
    // time_limit 180 (B4 00).
    const Bytes rules = hex("01 00 00 00 00 00 05 00 01 2C 01 00 00 05 01 B4 00");
    // Zero fields are left out of the envelope, so all-zero rules become an empty member, 0A 00,
    // which still tells the receiver which message it is. A negative int32 is widened to 64 bits
    // and takes ten varint bytes, giving length 0B with its tag. In chat the last unit is not
    // read: with PacketLen 5 only one unit follows the player, so the text is empty. A zero unit
    // earlier in the line is kept as a character.
    const Case cases[] = {
        {"room rules", frameOf(18, rules),
         hex("0A 10 08 01 20 05 30 01 38 AC 02 40 05 48 01 50 B4 01")},
        {"room rules with bytes behind the record", frameOf(18, concat({rules, hex("FF FF FF")})),
         hex("0A 10 08 01 20 05 30 01 38 AC 02 40 05 48 01 50 B4 01")},
        {"all-zero rules still sent", frameOf(18, Bytes(17, 0x00)), hex("0A 00")},
        {"lflist 2^31 is negative",
         frameOf(18, hex("00 00 00 80 00 00 00 00 00 00 00 00 00 00 00 00 00")),
         hex("0A 0B 08 80 80 80 80 F8 FF FF FF FF 01")},
        {"start_lp 2^31 is negative",
         frameOf(18, hex("00 00 00 00 00 00 00 00 00 00 00 00 80 00 00 00 00")),
         hex("0A 0B 38 80 80 80 80 F8 FF FF FF FF 01")},
        {"chat", hex("08 00 19 01 00 68 00 69 00 00 00"), hex("12 06 08 01 12 02 68 69")},
        {"chat from player 0", hex("08 00 19 00 00 68 00 69 00 00 00"), hex("12 04 12 02 68 69")},
        {"empty chat from player 0", hex("03 00 19 00 00"), hex("12 00")},
        {"player 65535", hex("03 00 19 FF FF"), hex("12 04 08 FF FF 03")},
        {"U+0000 in a chat line", hex("09 00 19 01 00 61 00 00 00 CC CC"),
         hex("12 06 08 01 12 02 61 00")},
        {"bytes behind the frame ignored", hex("03 00 19 00 00 FF FF FF"), hex("12 00")},
        {"text ends where PacketLen says", hex("05 00 19 01 00 68 00 69 00 00 00"),
         hex("12 02 08 01")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, err] = Transform(c.in, RawBufToProtobuf);
        ASSERT_FALSE(err) << err.text;
        EXPECT_EQ(out, c.envelope);
    }
}

TEST(TransformServerToClient, RefusesFramesItCannotTranslate) {
    struct Case {
        const char* name;
        Bytes in;
        const char* error;
    };
    // The len in the incomplete-frame text is the whole input, 4 bytes, where PacketLen 5 needs 7.
    // The rows with a byte behind the frame show that a payload ends at PacketLen: the extra byte
    // must not complete a short record. Room rules give "EOF" with no payload at all and
    // "unexpected EOF" when it stops partway.
    const Case cases[] = {
        {"empty", {}, "Packet len too short, len=0"},
        {"one byte", hex("01"), "Packet len too short, len=1"},
        {"two bytes", hex("01 00"), "Packet len too short, len=2"},
        {"zero length", hex("00 00 19 00 00"), "Packet len is zero"},
        {"incomplete frame", hex("05 00 19 01"), "Packet incomplete, PacketLen=5, len=4"},
        {"kind 7", hex("01 00 07"), "Unhandled VaroStocMsg type, proto=7"},
        {"kind 255", hex("01 00 FF"), "Unhandled VaroStocMsg type, proto=255"},
        {"kind 0", hex("01 00 00"), "Unhandled VaroStocMsg type, proto=0"},
        {"kind 16, a client kind", frameOf(16, Bytes(40, 0x00)),
         "Unhandled VaroStocMsg type, proto=16"},
        {"room rules, empty payload", hex("01 00 12"), "EOF"},
        {"room rules, 16 bytes", frameOf(18, Bytes(16, 0x00)), "unexpected EOF"},
        {"room rules, 16 bytes and one behind the frame",
         concat({frameOf(18, Bytes(16, 0x00)), hex("00")}), "unexpected EOF"},
        {"chat, empty payload", hex("01 00 19"), "Chat packet too short, len=0"},
        {"chat, one byte", hex("02 00 19 01"), "Chat packet too short, len=1"},
        {"chat, one byte and one behind the frame", hex("02 00 19 01 00"),
         "Chat packet too short, len=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [out, err] = Transform(c.in, RawBufToProtobuf);
        EXPECT_EQ(err.text, c.error);
        EXPECT_TRUE(out.empty());
    }
}

TEST(TransformServerToClient, EveryShortRoomRulesPayloadIsAnError) {
    // The full record is 17 bytes, so every length tried here cuts it short.
    for (std::size_t n = 0; n < 17; ++n) {
        SCOPED_TRACE(n);
        auto [out, err] = Transform(frameOf(18, Bytes(n, 0x01)), RawBufToProtobuf);
        EXPECT_EQ(err.text, n == 0 ? "EOF" : "unexpected EOF");
        EXPECT_TRUE(out.empty());
    }
}

TEST(TransformServerToClient, AnyChatFrameRoundTrips) {
    std::mt19937 rng(99);
    for (int round = 0; round < 3000; ++round) {
        const auto player = static_cast<std::uint16_t>(rng());
        // Lengths run from 0 to 199, so odd ones, which end in half a unit, occur too.
        Bytes text(rng() % 200);
        // High bytes D8 to DF cover the whole surrogate range, D800 to DFFF, so both pairs and
        // lone halves turn up.
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Odd bytes are the high bytes of units: make surrogates common.
            text[i] = (i % 2 == 1 && rng() % 3 == 0) ? static_cast<std::uint8_t>(0xD8 + rng() % 8)
                                                     : static_cast<std::uint8_t>(rng());
        }
        auto [out, err] = Transform(frameOf(25, concat({le16(player), text})), RawBufToProtobuf);
        ASSERT_FALSE(err) << err.text;
        pb::VaroStocMsg env;
        ASSERT_TRUE(env.ParseFromString(test::text(out))) << "round " << round;
        ASSERT_EQ(env.msg_case(), pb::VaroStocMsg::kStocChat);
        EXPECT_EQ(env.stoc_chat().player(), player);
        // The expected text comes from utf16BufferToStr, so this checks that the right bytes are
        // cut out and carried over; the table of fixed frames pins the converted text itself.
        EXPECT_EQ(env.stoc_chat().msg(), utf16BufferToStr(text));
    }
}

TEST(TransformServerToClient, AnyRoomRulesFrameRoundTrips) {
    std::mt19937 rng(17);
    for (int round = 0; round < 1000; ++round) {
        // Up to three bytes follow the 17-byte record and must not change the result.
        Bytes p(17 + rng() % 4);
        // Extra zeros make false flags and omitted fields common; a parsed message reads an
        // omitted field as 0.
        for (std::uint8_t& b : p) b = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng());
        // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a byte of
        // 0x80 or more shifted by 24 would not fit.
        auto u32 = [&](std::size_t i) {
            return std::uint32_t{p[i]} | std::uint32_t{p[i + 1]} << 8 |
                   std::uint32_t{p[i + 2]} << 16 | std::uint32_t{p[i + 3]} << 24;
        };
        auto [out, err] = Transform(frameOf(18, p), RawBufToProtobuf);
        ASSERT_FALSE(err) << err.text;
        pb::VaroStocMsg env;
        ASSERT_TRUE(env.ParseFromString(test::text(out)));
        ASSERT_EQ(env.msg_case(), pb::VaroStocMsg::kStocJoinGame);
        const pb::StocJoinGame& m = env.stoc_join_game();
        EXPECT_EQ(m.lflist(), static_cast<std::int32_t>(u32(0)));
        EXPECT_EQ(m.rule(), p[4]);
        EXPECT_EQ(m.mode(), p[5]);
        EXPECT_EQ(m.duel_rule(), p[6]);
        // Any nonzero byte counts as true, not only 1.
        EXPECT_EQ(m.no_check_deck(), p[7] != 0);
        EXPECT_EQ(m.no_shuffle_deck(), p[8] != 0);
        EXPECT_EQ(m.start_lp(), static_cast<std::int32_t>(u32(9)));
        EXPECT_EQ(m.start_hand(), p[13]);
        EXPECT_EQ(m.draw_count(), p[14]);
        EXPECT_EQ(m.time_limit(), p[15] | p[16] << 8);
    }
}

TEST(TransformServerToClient, LargestChatFrame) {
    // 65534 payload bytes: the player number and 32766 units, of which the last is not read.
    Bytes text;
    for (int i = 0; i < 32766; ++i) text.insert(text.end(), {0x61, 0x00});
    const Bytes frame = frameOf(25, concat({hex("07 00"), text}));
    // 2 + 32,766 * 2 = 65,534 payload bytes; the kind byte makes PacketLen 65,535, the most two
    // bytes can hold, and the length field itself adds two more.
    ASSERT_EQ(frame.size(), 65537u);
    auto [out, err] = Transform(frame, RawBufToProtobuf);
    ASSERT_FALSE(err) << err.text;
    pb::VaroStocMsg env;
    ASSERT_TRUE(env.ParseFromString(test::text(out)));
    EXPECT_EQ(env.stoc_chat().player(), 7);
    EXPECT_EQ(env.stoc_chat().msg(), std::string(32765, 'a'));
}

TEST(Transform, UnknownDirection) {
    // One input valid for each direction and an empty one: the direction must be refused whatever
    // the input, even where an empty frame would have its own error.
    const Bytes inputs[] = {
        hex("0A 05 0A 03 61 62 63"), hex("08 00 19 01 00 68 00 69 00 00 00"), {}};
    for (const int direction : {0, 3, -1, 100}) {
        for (const Bytes& in : inputs) {
            SCOPED_TRACE(direction);
            auto [out, err] = Transform(in, direction);
            EXPECT_EQ(err.text, "Unknown tranformType");
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST(Transform, ConcurrentCallsGiveTheSameResults) {
    const Bytes chat = hex("08 00 19 01 00 68 00 69 00 00 00");
    // 9,000 bytes of 62 make 4,500 units of U+6262, of which 4,499 are read. Each takes three
    // bytes in UTF-8, so the text alone is 13,497 bytes.
    const Bytes longChat = frameOf(25, concat({hex("02 00"), repeated(0x62, 9000)}));
    auto [wantLong, errLong] = Transform(longChat, RawBufToProtobuf);
    ASSERT_FALSE(errLong);
    // Sized before the threads start and never resized, so each thread can count in its own
    // element without a lock.
    std::vector<int> failures(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < failures.size(); ++t) {
        // t is captured by value because the loop goes on changing it; everything else is captured
        // by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Both directions and both chat sizes alternate on one thread, so anything a call left
            // behind for the next would change a result.
            for (int i = 0; i < 500; ++i) {
                if (Transform(hex("0A 05 0A 03 61 62 63"), ProtobufToRawBuf).first != ABC_FRAME) {
                    ++failures[t];
                }
                if (Transform(chat, RawBufToProtobuf).first != hex("12 06 08 01 12 02 68 69")) {
                    ++failures[t];
                }
                if (Transform(longChat, RawBufToProtobuf).first != wantLong) ++failures[t];
            }
        });
    }
    // Joining comes before the counters are read, and no ASSERT may stand between starting and
    // joining: it would return from the test, and destroying a joinable std::thread ends the
    // program.
    for (std::thread& th : threads) th.join();
    for (const int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace transform
