/*
 * Checks, byte for byte, how protobuf player-info and join-game messages become game-server
 * packets. A test fills a message, runs it through the matching wrapper's Pb2Packet() and compares
 * PacketLen, Proto or the Exdata bytes with hex written by hand. The two Frame tests go one step
 * further, through packetToBuffer, and so also cover the length and type bytes in front of the
 * payload.
 */
#include "Nimbrel/transform/ctos.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "test_bytes.hpp"

namespace transform {
namespace {

namespace pb = tabren;
using test::concat;
using test::field40;
using test::hex;

Bytes payloadOf(const auto& pkt) { return Bytes(pkt.Exdata.begin(), pkt.Exdata.end()); }

pb::CtosPlayerInfo playerInfo(const std::string& name) {
    pb::CtosPlayerInfo msg;
    msg.set_name(name);
    return msg;
}

pb::CtosJoinGame joinGame(std::int32_t version, std::int32_t gameid, const std::string& passwd) {
    pb::CtosJoinGame msg;
    msg.set_version(version);
    msg.set_gameid(gameid);
    msg.set_passwd(passwd);
    return msg;
}

TEST(PCtosPlayerInfo, NameBecomesTheFortyBytePayload) {
    struct Case {
        const char* name;
        pb::CtosPlayerInfo msg;
        Bytes payload;
    };
    // The field holds 20 UTF-16 units, so the 26-letter name stops after T (54 00) and fills all
    // 40 bytes with no zero unit behind it. U+1F600 lies outside the BMP and takes two units, D83D
    // DE00, stored low byte first as 3D D8 00 DE.
    const Case cases[] = {
        {"abc", playerInfo("abc"), field40(hex("61 00 62 00 63 00 00 00"))},
        {"empty name", playerInfo(""), field40(hex("00 00"))},
        {"no fields", pb::CtosPlayerInfo(), field40(hex("00 00"))},
        {"longer than the field", playerInfo("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
         hex("41 00 42 00 43 00 44 00 45 00 46 00 47 00 48 00 49 00 4A 00"
             "4B 00 4C 00 4D 00 4E 00 4F 00 50 00 51 00 52 00 53 00 54 00")},
        {"non-ASCII", playerInfo("\u00E9\U0001F600"), field40(hex("E9 00 3D D8 00 DE 00 00"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlayerInfoPacket pkt = pCtosPlayerInfo(c.msg).Pb2Packet();
        // PacketLen counts the type byte and the payload but not its own two bytes: 1 + 40 = 41.
        EXPECT_EQ(pkt.PacketLen, 41);
        EXPECT_EQ(pkt.Proto, CtosProtoPlayerInfo);
        EXPECT_EQ(payloadOf(pkt), c.payload);
    }
}

TEST(PCtosPlayerInfo, Frame) {
    EXPECT_EQ(packetToBuffer(pCtosPlayerInfo(playerInfo("abc")).Pb2Packet()),
              concat({hex("29 00 10"), field40(hex("61 00 62 00 63 00 00 00"))}));
}

// The version keeps its low 16 bits and two zero bytes follow it, so 65536 (0x10000) and INT_MIN
// both come out as 00 00. The gameid keeps all four bytes: 513 is 0x0201 and gives 01 02 00 00.
TEST(PCtosJoinGame, IntegersAreCutLittleEndianWithoutARangeCheck) {
    struct Case {
        const char* name;
        std::int32_t version;
        std::int32_t gameid;
        Bytes head;  // the eight bytes in front of the password
    };
    const Case cases[] = {
        {"258 and 513", 258, 513, hex("02 01 00 00 01 02 00 00")},
        {"version -1", -1, 0, hex("FF FF 00 00 00 00 00 00")},
        {"version 65536", 65536, 0, hex("00 00 00 00 00 00 00 00")},
        {"version high bits dropped", 0x12345678, 0, hex("78 56 00 00 00 00 00 00")},
        {"version INT_MIN", INT_MIN, 0, hex("00 00 00 00 00 00 00 00")},
        {"gameid -1", 0, -1, hex("00 00 00 00 FF FF FF FF")},
        {"gameid -2", 0, -2, hex("00 00 00 00 FE FF FF FF")},
        {"gameid all four bytes", 0, 0x12345678, hex("00 00 00 00 78 56 34 12")},
        {"gameid INT_MIN", 0, INT_MIN, hex("00 00 00 00 00 00 00 80")},
        {"gameid INT_MAX", 0, INT_MAX, hex("00 00 00 00 FF FF FF 7F")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JoinGamePacket pkt = pCtosJoinGame(joinGame(c.version, c.gameid, "")).Pb2Packet();
        // 1 type byte + 8 bytes of integers + 40 bytes of password.
        EXPECT_EQ(pkt.PacketLen, 49);
        EXPECT_EQ(pkt.Proto, CtosProtoJoinGame);
        EXPECT_EQ(payloadOf(pkt), concat({c.head, field40(hex("00 00"))}));
    }
}

TEST(PCtosJoinGame, NoFieldsGiveZerosAndTheEmptyField) {
    const JoinGamePacket pkt = pCtosJoinGame(pb::CtosJoinGame()).Pb2Packet();
    EXPECT_EQ(pkt.PacketLen, 49);
    EXPECT_EQ(payloadOf(pkt), concat({hex("00 00 00 00 00 00 00 00"), field40(hex("00 00"))}));
}

TEST(PCtosJoinGame, PasswordOfEveryLengthFillsBytesEightToFortySeven) {
    constexpr std::size_t FIELD_UNITS = 20;
    const std::string letters = "abcdefghijklmnopqrstuvwxy";
    for (std::size_t n = 1; n <= letters.size(); ++n) {
        SCOPED_TRACE(n);
        Bytes units;
        for (std::size_t i = 0; i < std::min(n, FIELD_UNITS); ++i) {
            units.push_back(static_cast<std::uint8_t>(letters[i]));
            units.push_back(0x00);
        }
        // From n = 20 on the units already take all 40 bytes, so no zero unit follows. At n = 25
        // the expected field still holds just a to t.
        if (n < FIELD_UNITS) units.insert(units.end(), {0x00, 0x00});
        const JoinGamePacket pkt = pCtosJoinGame(joinGame(1, 2, letters.substr(0, n))).Pb2Packet();
        EXPECT_EQ(payloadOf(pkt), concat({hex("01 00 00 00 02 00 00 00"), field40(units)}));
    }
}

// 31 00 is the length 49, low byte first, and 12 the type byte.
TEST(PCtosJoinGame, Frame) {
    EXPECT_EQ(packetToBuffer(pCtosJoinGame(joinGame(258, 513, "pw")).Pb2Packet()),
              concat({hex("31 00 12 02 01 00 00 01 02 00 00"), field40(hex("70 00 77 00 00 00"))}));
}

}  // namespace
}  // namespace transform
