/*
 * Checks both directions of the packet framing: turning a length, a kind byte and a payload into
 * bytes, and cutting one frame off the front of a buffer. On the wire a frame is a two-byte
 * little-endian length, the kind byte and the payload, and the length counts the kind byte and
 * payload but not itself, so a frame takes PacketLen + 2 bytes. The reading tests take the result
 * as a pair of packet and error and look at the error before trusting the packet. A last test
 * joins the two directions.
 */
#include "Nimbrel/transform/packet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "test_bytes.hpp"

namespace transform {
namespace {

using test::concat;
using test::hex;
using test::repeated;

// The writer copies the given length as it stands and doesn't derive it from the payload: length 7
// with an empty payload still gives 07 00 01. Where the two agree, 41 is the kind byte plus 40
// payload bytes.
TEST(PacketToBuffer, WritesLengthLowByteFirstThenKindThenPayload) {
    struct Case {
        const char* name;
        std::uint16_t len;
        std::uint8_t proto;
        Bytes payload;
        Bytes frame;
    };
    const Bytes payload40 = repeated(0x5A, 40);
    const Case cases[] = {
        {"player info", 41, 16, payload40, concat({hex("29 00 10"), payload40})},
        {"length taken from the record", 7, 1, {}, hex("07 00 01")},
        {"both length bytes", 0x1234, 0xFF, hex("AA"), hex("34 12 FF AA")},
        {"largest length", 0xFFFF, 25, hex("01 02"), hex("FF FF 19 01 02")},
    };
    // Each row goes through both entry points, loose arguments and a whole record, which must give
    // identical bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packetToBufferBytes(c.len, c.proto, c.payload), c.frame);
        EXPECT_EQ(packetToBuffer(VaroPacket<>{c.len, c.proto, c.payload}), c.frame);
    }
}

TEST(PacketToBuffer, FramesAPacketOverAFixedArray) {
    const VaroPacket<std::array<std::uint8_t, 3>> pkt{4, 18, {0x01, 0x02, 0x03}};
    EXPECT_EQ(packetToBuffer(pkt), hex("04 00 12 01 02 03"));
}

TEST(BufferToPacket, TakesExactlyOneFrameFromTheFront) {
    struct Case {
        const char* name;
        Bytes in;
        std::uint16_t len;
        std::uint8_t proto;
        Bytes payload;
    };
    const Case cases[] = {
        {"empty payload", hex("01 00 19"), 1, 25, {}},
        {"trailing bytes ignored", hex("03 00 07 AA BB CC DD"), 3, 7, hex("AA BB")},
        {"second frame behind ignored", hex("02 00 19 AA 01 00 12"), 2, 25, hex("AA")},
        {"exact end", hex("03 00 FF 01 02"), 3, 0xFF, hex("01 02")},
        {"length high byte", concat({hex("01 01 12"), repeated(0x33, 256)}), 257, 18,
         repeated(0x33, 256)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The packet's payload points into c.in, so the input has to outlive pkt.
        auto [pkt, err] = bufferToPacket(c.in);
        ASSERT_FALSE(err) << err.text;
        EXPECT_EQ(pkt.PacketLen, c.len);
        EXPECT_EQ(pkt.Proto, c.proto);
        EXPECT_EQ(Bytes(pkt.Exdata.begin(), pkt.Exdata.end()), c.payload);
        // The payload is a view of the input, not a copy.
        EXPECT_EQ(pkt.Exdata.data(), c.in.data() + PACKET_MIN_LEN);
    }
}

TEST(BufferToPacket, LargestFrame) {
    // 65535 counts the kind byte, which leaves 65534 payload bytes and makes the whole input 65537
    // bytes long.
    const Bytes in = concat({hex("FF FF 19"), repeated(0x61, 65534)});
    auto [pkt, err] = bufferToPacket(in);
    ASSERT_FALSE(err) << err.text;
    EXPECT_EQ(pkt.PacketLen, 65535);
    EXPECT_EQ(pkt.Exdata.size(), 65534u);
}

TEST(BufferToPacket, EveryInputShorterThanAFrameFails) {
    const Bytes frame = hex("01 00 19");
    for (std::size_t n = 0; n < PACKET_MIN_LEN; ++n) {
        SCOPED_TRACE(n);
        // Even the two-byte prefix, which holds a full length field, is refused as too short, and
        // the packet comes back with zero fields.
        auto [pkt, err] = bufferToPacket(ByteView(frame).first(n));
        EXPECT_EQ(err.text, "Packet len too short, len=" + std::to_string(n));
        EXPECT_EQ(pkt.PacketLen, 0);
        EXPECT_EQ(pkt.Proto, 0);
        EXPECT_TRUE(pkt.Exdata.empty());
    }
}

TEST(BufferToPacket, RefusesZeroLengthAndIncompleteFrames) {
    struct Case {
        const char* name;
        Bytes in;
        const char* error;
    };
    // In the messages, len is the size of the whole input, length field included. PacketLen=3
    // needs 5 bytes, so an input of 4 is one short.
    const Case cases[] = {
        {"zero length", hex("00 00 19"), "Packet len is zero"},
        {"zero length with bytes behind", hex("00 00 19 01 00 19"), "Packet len is zero"},
        {"one payload byte missing", hex("03 00 19 AA"), "Packet incomplete, PacketLen=3, len=4"},
        {"only the kind byte", hex("02 00 19"), "Packet incomplete, PacketLen=2, len=3"},
        {"length high byte", hex("00 01 19 AA BB"), "Packet incomplete, PacketLen=256, len=5"},
        {"largest length", hex("FF FF 19"), "Packet incomplete, PacketLen=65535, len=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [pkt, err] = bufferToPacket(c.in);
        EXPECT_EQ(err.text, c.error);
        EXPECT_TRUE(pkt.Exdata.empty());
    }
}

TEST(BufferToPacket, EveryPrefixOfAFrameFails) {
    const Bytes frame = hex("06 00 19 01 00 68 00 69");
    for (std::size_t n = 0; n < frame.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(bufferToPacket(ByteView(frame).first(n)).second);
    }
    // The whole frame of 2 + 6 bytes is accepted, which shows that the prefixes failed only for
    // their missing bytes.
    EXPECT_FALSE(bufferToPacket(frame).second);
}

TEST(BufferToPacket, ReadsBackWhatPacketToBufferWrote) {
    const Bytes payload = hex("00 01 7F 80 FF");
    const Bytes frame = packetToBufferBytes(6, 0xC3, payload);
    auto [pkt, err] = bufferToPacket(frame);
    ASSERT_FALSE(err) << err.text;
    EXPECT_EQ(pkt.PacketLen, 6);
    EXPECT_EQ(pkt.Proto, 0xC3);
    EXPECT_EQ(Bytes(pkt.Exdata.begin(), pkt.Exdata.end()), payload);
}

}  // namespace
}  // namespace transform
