/*
 * Feeds hand-written payload bytes to two packet decoders and compares the protobuf message that
 * comes out with one built from expected values. One payload is a fixed record of 17 bytes, the
 * other a two-byte player number followed by UTF-16 text; both put the low byte first. The tests
 * for short input pass a view of the front of a longer buffer, so that reading past the view would
 * find plausible bytes and show up as a missing error.
 */
#include "Nimbrel/transform/stoc.hpp"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "test_bytes.hpp"

namespace transform {
namespace {

namespace pb = tabren;
using google::protobuf::util::MessageDifferencer;
using test::concat;
using test::hex;

// The length counts the protocol byte as well as the payload, hence the + 1: a record of 17 bytes
// gets length 18.
VaroPacket<> packetOver(ByteView payload, std::uint8_t proto) {
    return {static_cast<std::uint16_t>(payload.size() + 1), proto, payload};
}

// Expected values in the order of the record: 4 bytes for lflist, one each for rule, mode,
// duelRule and the two booleans, 4 for startLp, one each for startHand and drawCount, and 2 for
// timeLimit, 17 in all.
struct Rules {
    std::int32_t lflist, rule, mode, duelRule;
    bool noCheckDeck, noShuffleDeck;
    std::int32_t startLp, startHand, drawCount, timeLimit;
};

pb::StocJoinGame joinGameOf(const Rules& r) {
    pb::StocJoinGame m;
    m.set_lflist(r.lflist);
    m.set_rule(r.rule);
    m.set_mode(r.mode);
    m.set_duel_rule(r.duelRule);
    m.set_no_check_deck(r.noCheckDeck);
    m.set_no_shuffle_deck(r.noShuffleDeck);
    m.set_start_lp(r.startLp);
    m.set_start_hand(r.startHand);
    m.set_draw_count(r.drawCount);
    m.set_time_limit(r.timeLimit);
    return m;
}

TEST(TransformJoinGame, ReadsTheSeventeenByteRecordFieldByField) {
    struct Case {
        const char* name;
        Bytes payload;
        Rules rules;
    };
    // In the row of distinct bytes, a wrong offset or byte order changes some number: 0A 0B 0C 0D
    // must read as 0x0D0C0B0A. Any nonzero boolean byte counts as true. The 32-bit fields keep
    // their bit pattern, so 00 00 00 80 turns negative, while narrower fields are widened without
    // a sign.
    const Case cases[] = {
        {"worked example",
         hex("01 00 00 00 02 03 04 00 01 00 01 00 00 05 06 07 00"),
         {1, 2, 3, 4, false, true, 256, 5, 6, 7}},
        {"every byte distinct",
         hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11"),
         {0x04030201, 5, 6, 7, true, true, 0x0D0C0B0A, 0x0E, 0x0F, 0x1110}},
        {"all zero", Bytes(17, 0x00), {0, 0, 0, 0, false, false, 0, 0, 0, 0}},
        {"boolean bytes 02 and FF",
         hex("00 00 00 00 00 00 00 02 FF 00 00 00 00 00 00 00 00"),
         {0, 0, 0, 0, true, true, 0, 0, 0, 0}},
        {"all FF: unsigned 32 bits become -1, small fields stay positive",
         Bytes(17, 0xFF),
         {-1, 255, 255, 255, true, true, -1, 255, 255, 65535}},
        {"2^31 becomes INT_MIN",
         hex("00 00 00 80 00 00 00 00 00 00 00 00 80 00 00 00 00"),
         {INT_MIN, 0, 0, 0, false, false, INT_MIN, 0, 0, 0}},
        {"bytes behind the record not read",
         hex("01 00 00 00 02 03 04 00 01 00 01 00 00 05 06 07 00 FF FF FF"),
         {1, 2, 3, 4, false, true, 256, 5, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pb::StocJoinGame out;
        const Error err = transformJoinGame_(packetOver(c.payload, StocJoinGame), out);
        ASSERT_FALSE(err) << err.text;
        const pb::StocJoinGame want = joinGameOf(c.rules);
        EXPECT_TRUE(MessageDifferencer::Equals(out, want))
            << "got  " << out.ShortDebugString() << "\nwant " << want.ShortDebugString();
    }
}

TEST(TransformJoinGame, UsesOnlyThePayload) {
    const Bytes payload = hex("01 00 00 00 02 03 04 00 01 00 01 00 00 05 06 07 00");
    pb::StocJoinGame out;
    // The length and protocol here do not fit the payload, and decoding must still succeed, as
    // neither is consulted.
    ASSERT_FALSE(transformJoinGame_(VaroPacket<>{0xFFFF, 0x00, payload}, out));
    EXPECT_EQ(out.lflist(), 1);
    EXPECT_EQ(out.time_limit(), 7);
}

TEST(TransformJoinGame, EveryPayloadShorterThanTheRecordFails) {
    // The payload views the front of a longer buffer: nothing behind the view may be read.
    const Bytes buffer(HOST_INFO_LEN + 1, 0x01);
    for (std::size_t n = 0; n < HOST_INFO_LEN; ++n) {
        SCOPED_TRACE(n);
        pb::StocJoinGame out;
        const Error err = transformJoinGame_(packetOver(ByteView(buffer).first(n), 18), out);
        // The two texts differ on purpose: nothing to read at all is "EOF", and a record cut off
        // after 1 to 16 bytes is "unexpected EOF".
        EXPECT_EQ(err.text, n == 0 ? "EOF" : "unexpected EOF");
        HostInfo h;
        // The reader below the transform must report the same text, so the transform adds nothing
        // to the error.
        EXPECT_EQ(readHostInfo(ByteView(buffer).first(n), h).text, err.text);
    }
}

TEST(PStocChat, PlayerNumberThenUtf16Text) {
    struct Case {
        const char* name;
        Bytes payload;
        std::int32_t player;
        std::string msg;
    };
    // The last two-byte unit is dropped without a look at its value: usually the terminator, but
    // "i" when there is none, and CC CC in the U+0000 row. With an odd length the stray byte is
    // what goes, so 61 00 62 still gives "a". The pair D83D DE00 joins to U+1F600, while a lone
    // half becomes U+FFFD. That U+0000 row needs an explicit length of 2, or the string would end
    // at its zero.
    const Case cases[] = {
        {"hi with terminator", hex("01 00 68 00 69 00 00 00"), 1, "hi"},
        {"only the player number", hex("FF FF"), 65535, ""},
        {"no terminator: last character lost", hex("02 00 68 00 69 00"), 2, "h"},
        {"player number low byte first", hex("34 12 41 00 00 00"), 0x1234, "A"},
        {"player 0", hex("00 00 68 00 69 00 00 00"), 0, "hi"},
        {"surrogate pair", hex("03 00 3D D8 00 DE 00 00"), 3, "\U0001F600"},
        {"unpaired surrogate", hex("03 00 3D D8 00 00"), 3, "\uFFFD"},
        {"U+0000 kept", hex("01 00 61 00 00 00 CC CC"), 1, std::string("a\0", 2)},
        {"odd text length", hex("01 00 61 00 62"), 1, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pb::VaroStocMsg out;
        const Error err = pStocChat{}.Packet2Pb(packetOver(c.payload, StocChat), out);
        ASSERT_FALSE(err) << err.text;
        pb::VaroStocMsg want;
        // The mutable accessor selects the chat member even when the player is 0 and the text
        // empty.
        want.mutable_stoc_chat()->set_player(c.player);
        want.mutable_stoc_chat()->set_msg(c.msg);
        EXPECT_EQ(out.msg_case(), pb::VaroStocMsg::kStocChat);
        EXPECT_TRUE(MessageDifferencer::Equals(out, want))
            << "got  " << out.ShortDebugString() << "\nwant " << want.ShortDebugString();
    }
}

TEST(PStocChat, PayloadWithoutAPlayerNumberFails) {
    const Bytes buffer = hex("01 00 68 00");
    // The buffer behind the view holds a player number, so only the view's own size can trigger
    // the error. The message reports that size, 0 included.
    for (std::size_t n = 0; n < CHAT_HEADER_LEN; ++n) {
        SCOPED_TRACE(n);
        pb::VaroStocMsg out;
        const Error err = pStocChat{}.Packet2Pb(packetOver(ByteView(buffer).first(n), 25), out);
        EXPECT_EQ(err.text, "Chat packet too short, len=" + std::to_string(n));
    }
}

}  // namespace
}  // namespace transform
