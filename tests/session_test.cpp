// A session of the bridge, run in the test's own thread over loopback connections: what each side
// sends reaches the other translated, whole and in order, and either side's end ends the session,
// which then frees itself.
#include "proxy/session/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Nimbrel/transform/transform.hpp"
#include "tabrenpb/halvane.pb.h"
#include "tests/session_fixture.hpp"
#include "tests/test_bytes.hpp"

namespace sessiontest {
namespace {

namespace pb = tabren;
using transform::test::bytes;
using transform::test::concat;
using transform::test::field40;
using transform::test::hex;

Bytes playerInfo(const std::string& name) {
    pb::VaroCtosMsg env;
    env.mutable_ctos_player_info()->set_name(name);
    return bytes(env.SerializeAsString());
}

Bytes joinGame(std::int32_t version, std::int32_t gameid, const std::string& passwd) {
    pb::VaroCtosMsg env;
    env.mutable_ctos_join_game()->set_version(version);
    env.mutable_ctos_join_game()->set_gameid(gameid);
    env.mutable_ctos_join_game()->set_passwd(passwd);
    return bytes(env.SerializeAsString());
}

// A chat frame from player 1 of ASCII `text`: PacketLen, kind 0x19, the player, UTF-16 units and
// the 0 unit behind them.
Bytes chatFrame(const std::string& text) {
    const std::size_t len = 1 + 2 + 2 * text.size() + 2;
    Bytes frame{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), 0x19, 0x01,
                0x00};
    for (const char c : text) frame.insert(frame.end(), {static_cast<std::uint8_t>(c), 0x00});
    frame.insert(frame.end(), {0x00, 0x00});
    return frame;
}

Bytes translated(ByteView in, int direction) {
    auto [out, err] = transform::Transform(in, direction);
    EXPECT_FALSE(err) << err.text;
    return out;
}

TEST(Session, ClientEnvelopesReachTheGameServerAsTheirPackets) {
    struct Case {
        const char* name;
        Bytes envelope;
        Bytes packet;
    };
    const Case cases[] = {
        {"player info", hex("0a 05 0a 03 61 62 63"),
         concat({hex("29 00 10"), field40(hex("61 00 62 00 63 00 00 00"))})},
        {"join game", joinGame(0x1361, 42, "secret"),
         concat({hex("31 00 12 61 13 00 00 2a 00 00 00"),
                 field40(hex("73 00 65 00 63 00 72 00 65 00 74 00 00 00"))})},
    };
    InProcessSession s;
    ASSERT_TRUE(s.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s.clientSends({c.envelope}));
        EXPECT_EQ(s.gameReceives(c.packet.size()), c.packet);
    }
}

TEST(Session, AChatFromTheGameServerReachesTheClientAsItsEnvelope) {
    InProcessSession s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.gameSends(hex("08 00 19 01 00 68 00 69 00 00 00")));
    EXPECT_EQ(s.clientReceives(), hex("12 06 08 01 12 02 68 69"));
}

// Both bursts wait whole at the bridge's first read of each side: the client's messages come
// out of one read of the WebSocket layer, the game server's packets out of reads that cut some of
// them in two (one packet is longer than a read).
TEST(Session, BurstsEachWayArriveWholeAndInOrder) {
    std::vector<Bytes> envelopes;
    Bytes packets;
    for (int i = 0; i < 40; ++i) {
        envelopes.push_back(playerInfo("p" + std::to_string(i)));
        const Bytes packet = translated(envelopes.back(), transform::ProtobufToRawBuf);
        packets.insert(packets.end(), packet.begin(), packet.end());
    }
    std::vector<Bytes> frames;
    Bytes frameBytes;
    for (int i = 0; i < 40; ++i) {
        frames.push_back(chatFrame(i == 20 ? std::string(3000, 'x') : "c" + std::to_string(i)));
        frameBytes.insert(frameBytes.end(), frames.back().begin(), frames.back().end());
    }
    ASSERT_GT(frames[20].size(), proxy::BUFFER_SIZE);

    InProcessSession s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.clientSends(envelopes));
    ASSERT_TRUE(s.gameSends(frameBytes));
    EXPECT_EQ(s.gameReceives(packets.size()), packets);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const std::optional<Bytes> message = s.clientReceives();
        ASSERT_TRUE(message);
        EXPECT_EQ(*message, translated(frames[i], transform::RawBufToProtobuf));
    }
}

// What the game server sent before its end still reaches the client, then the close frame.
TEST(Session, TheGameServerClosingEndsTheSessionWithItsCloseCode) {
    InProcessSession s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.gameSends(chatFrame("bye")));
    s.gameCloses();
    EXPECT_EQ(s.clientReceives(), translated(chatFrame("bye"), transform::RawBufToProtobuf));
    EXPECT_EQ(s.clientReceives(), std::nullopt);
    EXPECT_EQ(s.closeCode(), proxy::factsOf(proxy::EndCause::ServerEnded).close);
    EXPECT_TRUE(s.waitUntilFreed());
}

// What the client sent before its close frame still reaches the game server, then the FIN.
TEST(Session, TheClientsCloseFrameEndsTheSessionAndTheGameServerSeesFin) {
    const Bytes info = playerInfo("abc");
    InProcessSession s;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.clientSends({info}));
    ASSERT_TRUE(s.clientCloses(1000));
    EXPECT_EQ(s.closeCode(), 1000) << "the bridge answers with the client's code";
    EXPECT_EQ(s.gameReceives(43), translated(info, transform::ProtobufToRawBuf));
    EXPECT_TRUE(s.gameSeesFin());
    s.gameCloses();
    EXPECT_TRUE(s.waitUntilFreed());
}

}  // namespace
}  // namespace sessiontest
