/*
 * Tests the development game server at three levels: its frame builders and parsers alone, a
 * DevGameServer inside the test process, and the executable run as a child process. Frames toward
 * the server are mostly made by the bridge's own Transform, and some server frames are read back
 * through it, so the two sides are held to one wire format. LoopbackClient plays the bridge's part
 * over a real socket, and its handlers run only while one of its calls runs its event loop. The
 * server is addressed by connection number, so tests wait for a connection or a frame before they
 * rely on what the server has recorded.
 */
#include "devserver/dev_game_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tabrenpb/halvane.pb.h"
#include "test_bytes.hpp"
#include "tests/support/proxy_process.hpp"
#include "tests/support/raw_http.hpp"

namespace devserver {
namespace {

namespace asio = boost::asio;
namespace pb = tabren;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using transform::Bytes;
using transform::ByteView;
using transform::test::concat;
using transform::test::hex;

constexpr auto WAIT = 5s;      // bounds every wait for something that must happen
// A passing check waits this out in full, so a larger value slows every quiet check down.
constexpr auto QUIET = 200ms;  // how long "nothing more arrives" is watched

// The player-info and join-game frames exactly as the bridge makes them from envelopes.
Bytes bridgeFrame(const pb::VaroCtosMsg& env) {
    const std::string encoded = env.SerializeAsString();
    // The view points into encoded, which has to stay alive until Transform returns.
    auto [frame, err] = transform::Transform(
        ByteView(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()),
        transform::ProtobufToRawBuf);
    // EXPECT rather than ASSERT: gtest's fatal checks return without a value, which does not
    // compile in a function that returns one.
    EXPECT_FALSE(err) << err.text;
    return frame;
}

Bytes playerInfoFrame(const std::string& name) {
    pb::VaroCtosMsg env;
    env.mutable_ctos_player_info()->set_name(name);
    return bridgeFrame(env);
}

Bytes joinGameFrame() {
    pb::VaroCtosMsg env;
    env.mutable_ctos_join_game()->set_version(0x1361);
    env.mutable_ctos_join_game()->set_gameid(42);
    env.mutable_ctos_join_game()->set_passwd("secret");
    return bridgeFrame(env);
}

// Rules first, then the chat line from player 0. Both come from the server's own builders, so a
// wrong layout would not show in tests that compare with this; the RoomRulesFrame and ChatFrame
// tests pin the layout with literal bytes.
Bytes greetingAnswer(std::string_view name) {
    return concat({roomRulesFrame(DEV_ROOM_RULES), chatFrame(0, greeting(name))});
}

// What the bridge would send its client for one server frame.
pb::VaroStocMsg translated(ByteView frame) {
    auto [encoded, err] = transform::Transform(frame, transform::RawBufToProtobuf);
    EXPECT_FALSE(err) << err.text;
    pb::VaroStocMsg msg;
    EXPECT_TRUE(msg.ParseFromArray(encoded.data(), static_cast<int>(encoded.size())));
    return msg;
}

// The game-server side of the bridge, by hand: a TCP client whose every call has a deadline.
class LoopbackClient {
public:
    // Waits for the outcome of the connect here. A refusal is kept for connected() rather than
    // thrown, so that a test can check that a port no longer listens.
    explicit LoopbackClient(std::uint16_t port) {
        bool done = false;
        socket_.async_connect({asio::ip::address_v4::loopback(), port},
                              [&](boost::system::error_code ec) {
                                  connectError_ = ec;
                                  done = true;
                              });
        run([&] { return done; }, WAIT);
        boost::system::error_code ignored;
        // Without this, Nagle's algorithm could hold small writes back and join them, and the
        // tests that cut a stream into tiny writes would cut it less.
        socket_.set_option(tcp::no_delay(true), ignored);
    }
    ~LoopbackClient() { close(); }

    // Both halves are needed: async_connect opens the socket even when the connection is then
    // refused, and after close() the connect's error is still clear.
    bool connected() const { return !connectError_ && socket_.is_open(); }

    // Writes `bytes` in writes of `chunk` bytes each; true when all went out in time.
    bool write(ByteView bytes, std::size_t chunk) {
        // Ten bytes in chunks of 4 go out as 4, 4 and 2. Empty input writes nothing and counts as
        // success; for anything else chunk must be above zero, or the loop would never advance.
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            bool done = false;
            boost::system::error_code result;
            asio::async_write(socket_,
                              asio::buffer(bytes.data() + at, std::min(chunk, bytes.size() - at)),
                              [&](boost::system::error_code ec, std::size_t) {
                                  result = ec;
                                  done = true;
                              });
            // One chunk has to finish before the next starts, since overlapping async_write calls
            // on one socket may mix their bytes.
            if (!run([&] { return done; }, WAIT) || result) return false;
        }
        return true;
    }
    bool write(ByteView bytes) { return write(bytes, bytes.size()); }

    // Reads until `n` bytes have come, the peer ends its stream or the timeout passes.
    Bytes read(std::size_t n, std::chrono::milliseconds timeout = WAIT) {
        // One socket read may bring more than n bytes; the surplus stays in received_ for the next
        // call. The timeout bounds each socket read and not the whole call. When it passes or the
        // stream ends, the result is shorter than n, which callers notice by comparing it with the
        // full expected bytes.
        while (received_.size() < n && !ended_) {
            if (!readSome(timeout)) break;
        }
        const std::size_t k = std::min(n, received_.size());
        Bytes out(received_.begin(), received_.begin() + k);
        received_.erase(received_.begin(), received_.begin() + k);
        return out;
    }

    // Everything up to the end of the peer's stream; false when it did not end in time.
    bool readToEnd(Bytes& out, std::chrono::milliseconds timeout = WAIT) {
        while (!ended_) {
            if (!readSome(timeout)) break;
        }
        out = std::move(received_);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly.
        received_.clear();
        return ended_;
    }

    // True when nothing arrives within `quiet`.
    bool staysQuiet(std::chrono::milliseconds quiet = QUIET) {
        // The verdict rests on received_ and not on what readSome returns. Bytes left over from an
        // earlier read therefore also count as noise, which lets a test read exactly the expected
        // answer and then prove that nothing followed it. An ended stream is not quiet either.
        readSome(quiet);
        return received_.empty() && !ended_;
    }

    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
        // An io_context that has run out of work counts as stopped, and run_for would return at
        // once without this.
        ioc_.restart();
        ioc_.run_for(1s);  // lets cancelled handlers finish while their captures exist
    }

    asio::io_context& ioc() { return ioc_; }
    tcp::socket& socket() { return socket_; }

private:
    // One read; false when nothing came within the timeout (the read is then cancelled).
    bool readSome(std::chrono::milliseconds timeout) {
        bool done = false;
        std::array<std::uint8_t, 4096> buf{};
        socket_.async_read_some(asio::buffer(buf),
                                [&](boost::system::error_code ec, std::size_t n) {
                                    received_.insert(received_.end(), buf.begin(), buf.begin() + n);
                                    // An aborted read is this client's own cancel. Any other
                                    // error, a reset as much as an orderly end, counts as the end
                                    // of the peer's stream.
                                    if (ec && ec != asio::error::operation_aborted) ended_ = true;
                                    done = true;
                                });
        if (run([&] { return done; }, timeout)) return true;
        // The handler writes to buf and done, which are locals of this call, so the cancelled read
        // is given time to complete before they go. Bytes that arrive at the last moment are still
        // kept in received_.
        socket_.cancel();
        run([&] { return done; }, 1s);
        return false;
    }

    // The timeout becomes a fixed deadline, so handlers that run without making done true do not
    // prolong the wait.
    bool run(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        return testsupport::runUntil(ioc_, std::chrono::steady_clock::now() + timeout, done);
    }

    // Declared before the socket, which is built on it and has to be destroyed first.
    asio::io_context ioc_;
    tcp::socket socket_{ioc_};
    boost::system::error_code connectError_;
    // What has been read from the socket and not yet handed out.
    Bytes received_;
    // Set once and never cleared; read and readToEnd then start no further socket reads.
    bool ended_ = false;
};

TEST(RoomRulesFrame, IsTheGameServersPackedLittleEndianLayout) {
    struct Case {
        const char* name;
        transform::HostInfo rules;
        Bytes frame;
    };
    // The length 12 00 is 18: the type byte and 17 bytes of rules, with no padding between fields.
    // In the first row 40 1F 00 00 is 0x1F40, the 8000 starting points, and B4 00 is 180. The
    // second row gives every numeric byte its own value above 0x7F, so that swapped fields, a
    // wrong byte order or a narrowed value shows.
    const Case cases[] = {
        {"the dev server's rules", DEV_ROOM_RULES,
         hex("12 00 12  01 00 00 00  00 00 05 00 00  40 1F 00 00  05 01  B4 00")},
        {"every field distinct and wide",
         {0x84838281, 0x85, 0x86, 0x87, true, true, 0x8B8A8988, 0x8C, 0x8D, 0x8F8E},
         hex("12 00 12  81 82 83 84  85 86 87 01 01  88 89 8A 8B  8C 8D  8E 8F")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roomRulesFrame(c.rules), c.frame);
    }
}

// The test above pins the bytes; this one pins that the bridge finds the same meaning in them,
// field by field.
TEST(RoomRulesFrame, TheBridgeReadsBackTheDevServersRules) {
    const pb::VaroStocMsg msg = translated(roomRulesFrame(DEV_ROOM_RULES));
    ASSERT_TRUE(msg.has_stoc_join_game());
    const pb::StocJoinGame& r = msg.stoc_join_game();
    EXPECT_EQ(r.lflist(), 1);
    EXPECT_EQ(r.rule(), 0);
    EXPECT_EQ(r.mode(), 0);
    EXPECT_EQ(r.duel_rule(), 5);
    EXPECT_FALSE(r.no_check_deck());
    EXPECT_FALSE(r.no_shuffle_deck());
    EXPECT_EQ(r.start_lp(), 8000);
    EXPECT_EQ(r.start_hand(), 5);
    EXPECT_EQ(r.draw_count(), 1);
    EXPECT_EQ(r.time_limit(), 180);
}

TEST(ChatFrame, CarriesThePlayerAndTheTextWithOneZeroUnitBehind) {
    struct Case {
        const char* name;
        Bytes frame;
        Bytes expected;
        std::string bridgeText;  // what the bridge's client reads
    };
    // For "Hi" the length is 9: one type byte, two for the player, four for the text and two for
    // the closing zero unit. The surrogate pair D83D DE00 is stored low byte first, as 3D D8 00
    // DE. The stray byte is not restored on the way back: the client reads the UTF-8 form of
    // U+FFFD in its place.
    const Case cases[] = {
        {"ascii", chatFrame(0, std::string_view("Hi")), hex("09 00 19 00 00 48 00 69 00 00 00"),
         "Hi"},
        {"empty text, player 3", chatFrame(3, std::string_view("")), hex("05 00 19 03 00 00 00"),
         ""},
        {"player number is little-endian", chatFrame(0x0102, std::u16string_view(u"A")),
         hex("07 00 19 02 01 41 00 00 00"), "A"},
        {"non-BMP text becomes a surrogate pair",
         chatFrame(1, std::string_view("\xF0\x9F\x98\x80")),
         hex("09 00 19 01 00 3D D8 00 DE 00 00"), "\xF0\x9F\x98\x80"},
        {"a stray UTF-8 byte becomes U+FFFD", chatFrame(0, std::string_view("a\xFF")),
         hex("09 00 19 00 00 61 00 FD FF 00 00"), "a\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.frame, c.expected);
        const pb::VaroStocMsg msg = translated(c.frame);
        ASSERT_TRUE(msg.has_stoc_chat());
        EXPECT_EQ(msg.stoc_chat().msg(), c.bridgeText);
    }
}

// The length field tops out at 65535. Take away the type byte, the player's two bytes and the
// closing two, and 65530 bytes are left, room for 32765 of the 40000 units. The text is cut, and
// the zero unit still ends the frame.
TEST(ChatFrame, TheLongestTextStillFitsPacketLen) {
    const Bytes frame = chatFrame(0, std::u16string(40000, u'x'));
    ASSERT_EQ(frame.size(), 2u + 0xFFFF);
    EXPECT_EQ(transform::framePacketLen(frame), 0xFFFF);
    EXPECT_EQ(Bytes(frame.end() - 2, frame.end()), hex("00 00"));
}

TEST(PlayerName, IsTheFieldUpToItsFirstZeroUnit) {
    struct Case {
        const char* name;
        std::string sent;      // the client's name, through the bridge's converter
        std::string expected;  // what the game server reads
    };
    const std::string twenty = "abcdefghijklmnopqrst";
    // The name field holds 20 UTF-16 units. A name that fills it leaves no zero unit to stop at,
    // so the reader has to stop at the end of the field.
    const Case cases[] = {
        {"short name", "Alice", "Alice"},
        {"empty name", "", ""},
        {"exactly 20 units: no terminator", twenty, twenty},
        {"longer names are cut at 20 units", twenty + "uvw", twenty},
        {"non-ASCII and a surrogate pair", "Zo\xC3\xAB \xF0\x9F\x98\x80",
         "Zo\xC3\xAB \xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = playerInfoFrame(c.sent);
        // Skips the two length bytes and the type byte, since playerName expects the payload
        // alone.
        EXPECT_EQ(playerName(ByteView(frame).subspan(3)), c.expected);
    }
}

TEST(PlayerName, AShortPayloadIsReadAsFarAsItHasWholeUnits) {
    // The third byte is only half a unit and is ignored.
    EXPECT_EQ(playerName(hex("41 00 42")), "A");
    EXPECT_EQ(playerName(hex("")), "");
}

TEST(ParseListenAddress, AcceptsHostColonPortAndRefusesTheRest) {
    struct Case {
        const char* text;
        bool ok;
        std::string host;
        std::uint16_t port;
    };
    // The host has to be a numeric address, so localhost is refused. An IPv6 host needs brackets,
    // because ::1:3344 is itself a valid IPv6 address and would leave the port unclear. Port 0 is
    // accepted, and 65535 is the highest.
    const Case cases[] = {
        {"127.0.0.1:3344", true, "127.0.0.1", 3344},
        {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"[::1]:65535", true, "::1", 65535},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:33x", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"localhost:3344", false, "", 0},
        {"::1:3344", false, "", 0},
        {":3344", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto [address, err] = parseListenAddress(c.text);
        EXPECT_EQ(!err, c.ok) << err.text;
        if (!c.ok) continue;
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
    }
}

// Single-byte writes can split even the two-byte length, so the server has to keep partial frames
// between reads and must not answer before the join is complete.
TEST(DevGameServer, GreetsThePlayerWhenJoinGameArrivesOneByteAtATime) {
    DevGameServer server;
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.connected());
    const Bytes sent = concat({playerInfoFrame("Alice"), joinGameFrame()});
    ASSERT_TRUE(client.write(sent, 1));

    const Bytes expected = greetingAnswer("Alice");
    EXPECT_EQ(client.read(expected.size()), expected);
    EXPECT_TRUE(client.staysQuiet());
    EXPECT_EQ(server.frames(0), (std::vector<Bytes>{playerInfoFrame("Alice"), joinGameFrame()}));

    // Steps over the rules frame, two length bytes and the 18 they announce, to reach the chat
    // frame behind it.
    const pb::VaroStocMsg chat = translated(ByteView(expected).subspan(2 + 18));
    ASSERT_TRUE(chat.has_stoc_chat());
    EXPECT_EQ(chat.stoc_chat().player(), 0);
    EXPECT_EQ(chat.stoc_chat().msg(), "Welcome, Alice!");
}

TEST(DevGameServer, GreetsByTheLastNameGivenOrAsStranger) {
    struct Case {
        const char* name;
        std::vector<std::string> names;  // player-info frames before the join
        std::string greeted;
    };
    const Case cases[] = {
        {"no player info", {}, "stranger"},
        {"an empty name", {""}, "stranger"},
        {"the last of two", {"Alice", "Bob"}, "Bob"},
    };
    // One server serves all rows, each over a new connection, so a name must not carry over from
    // one connection to the next.
    DevGameServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackClient client(server.port());
        Bytes sent;
        for (const std::string& n : c.names) sent = concat({sent, playerInfoFrame(n)});
        ASSERT_TRUE(client.write(concat({sent, joinGameFrame()})));
        const Bytes expected = greetingAnswer(c.greeted);
        EXPECT_EQ(client.read(expected.size()), expected);
    }
}

TEST(DevGameServer, RecordsEveryFrameInOrderHoweverTheStreamIsCut) {
    const std::vector<Bytes> frames = {
        hex("01 00 63"),  // no payload
        playerInfoFrame("Bo"),
        concat({hex("01 10 07"), Bytes(0x1000, 0xAB)}),  // larger than one read
        hex("03 00 42 01 02"),
    };
    Bytes stream;
    for (const Bytes& f : frames) stream = concat({stream, f});

    DevGameServer server;
    // Writes of 1, 2, 3 and 5 bytes cut through the length and type bytes, 4099 is the size of the
    // large frame (2 + 0x1001), and the last entry sends all four frames joined in one write.
    const std::size_t chunks[] = {1, 2, 3, 5, 43, 44, 4099, stream.size()};
    for (std::size_t i = 0; i < std::size(chunks); ++i) {
        SCOPED_TRACE("writes of " + std::to_string(chunks[i]) + " bytes");
        LoopbackClient client(server.port());
        ASSERT_TRUE(client.write(stream, chunks[i]));
        // The loop index doubles as the connection number: each client is accepted, and its frames
        // are recorded, before the next one connects.
        ASSERT_TRUE(server.waitForFrames(i, frames.size(), WAIT));
        EXPECT_EQ(server.frames(i), frames);
    }
}

TEST(DevGameServer, ConnectionsKeepTheirOwnNames) {
    DevGameServer server;
    LoopbackClient alice(server.port());
    // Waiting for this accept before Bob connects makes Alice connection 0 and Bob connection 1.
    ASSERT_TRUE(server.waitForConnections(1, WAIT));
    LoopbackClient bob(server.port());
    ASSERT_TRUE(server.waitForConnections(2, WAIT));

    ASSERT_TRUE(alice.write(playerInfoFrame("Alice")));
    ASSERT_TRUE(bob.write(playerInfoFrame("Bob")));
    ASSERT_TRUE(server.waitForFrames(0, 1, WAIT));
    ASSERT_TRUE(server.waitForFrames(1, 1, WAIT));
    // Alice gave her name first but joins last. If the server kept one name for all connections,
    // it would be Bob by now, and Alice's greeting would show it.
    ASSERT_TRUE(bob.write(joinGameFrame()));
    ASSERT_TRUE(alice.write(joinGameFrame()));

    const Bytes toBob = greetingAnswer("Bob");
    const Bytes toAlice = greetingAnswer("Alice");
    EXPECT_EQ(bob.read(toBob.size()), toBob);
    EXPECT_EQ(alice.read(toAlice.size()), toAlice);
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(DevGameServer, LeavesJoinGameUnansweredWhenToldTo) {
    DevGameServer server({.answerJoinGame = false});
    LoopbackClient client(server.port());
    ASSERT_TRUE(client.write(concat({playerInfoFrame("Alice"), joinGameFrame()})));
    // Once both frames are recorded the join has been read, so the silence that follows means that
    // no answer is given, not that it is still to come.
    ASSERT_TRUE(server.waitForFrames(0, 2, WAIT));
    EXPECT_TRUE(client.staysQuiet());
}

TEST(DevGameServer, SendsNumberedChatLinesInOrderOnceJoinedOnly) {
    DevGameServer server({.numberedChatInterval = 5ms});
    LoopbackClient joined(server.port());
    LoopbackClient onlooker(server.port());
    ASSERT_TRUE(onlooker.write(playerInfoFrame("Bo")));
    ASSERT_TRUE(joined.write(playerInfoFrame("Alice")));
    // Ten intervals' worth of silence shows that a name alone does not start the lines.
    EXPECT_TRUE(joined.staysQuiet(50ms)) << "chat lines before a join";
    ASSERT_TRUE(joined.write(joinGameFrame()));

    Bytes expected = greetingAnswer("Alice");
    // The greeting comes first and the numbering starts at 1. Later lines may follow the fifth;
    // read hands out only the expected length and does not mind them.
    for (int n = 1; n <= 5; ++n) {
        expected = concat({expected, chatFrame(1, std::string_view(numberedChatLine(n)))});
    }
    EXPECT_EQ(joined.read(expected.size()), expected);
    EXPECT_EQ(translated(chatFrame(1, std::string_view(numberedChatLine(3)))).stoc_chat().msg(),
              "line 3");
    EXPECT_TRUE(onlooker.staysQuiet());
}

TEST(DevGameServer, SentBytesThenEndOfStreamReachThePeerInOrder) {
    DevGameServer server;
    LoopbackClient client(server.port());
    ASSERT_TRUE(server.waitForConnections(1, WAIT));
    const Bytes first = chatFrame(0, std::string_view("one"));
    const Bytes raw = hex("FF FF 01");  // not a whole frame: sent as given
    ASSERT_TRUE(server.send(0, first));
    ASSERT_TRUE(server.send(0, raw));
    // Asked for without waiting for the two sends, so the end of the stream has to queue up behind
    // their bytes instead of overtaking them.
    ASSERT_TRUE(server.closeConnection(0));

    Bytes received;
    ASSERT_TRUE(client.readToEnd(received));
    EXPECT_EQ(received, concat({first, raw}));

    // Only the server's direction has ended: what the peer sends is still read.
    ASSERT_TRUE(client.write(playerInfoFrame("late")));
    ASSERT_TRUE(server.waitForFrames(0, 1, WAIT));
    // A zero timeout looks at the state as it is now; the frame just received shows that the
    // client's direction still works.
    EXPECT_FALSE(server.waitForPeerClosed(0, 0ms));
}

TEST(DevGameServer, SeesThePeerCloseWhetherReadingOrNot) {
    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "reading" : "not reading");
        // When the server does not read, the client's frame stays in the socket buffer ahead of
        // the end of the stream, so the close has to be noticed by some means other than reading
        // up to it.
        DevGameServer server({.readIncoming = reading});
        LoopbackClient client(server.port());
        ASSERT_TRUE(client.write(playerInfoFrame("Alice")));  // unread bytes must not hide it
        ASSERT_TRUE(server.waitForConnections(1, WAIT));
        // The wait has to fail while the client is open; otherwise the success after close() would
        // prove nothing.
        EXPECT_FALSE(server.waitForPeerClosed(0, QUIET));
        client.close();
        EXPECT_TRUE(server.waitForPeerClosed(0, WAIT));
    }
}

TEST(DevGameServer, AnUnreadConnectionHoldsItsPeerBackUntilReadingResumes) {
    // Each frame distinct, so that a lost, doubled or reordered one shows.
    std::vector<Bytes> frames;
    Bytes stream;
    // More than the loopback socket buffers of both ends can hold.
    for (int i = 0; i < 400; ++i) {
        // F9 FF is 0xFFF9: the type byte and 0xFFF8 bytes of fill. Each frame is 65531 bytes, so
        // 400 of them come to about 26 MB.
        frames.push_back(concat({hex("F9 FF 63"), Bytes(0xFFF8, static_cast<std::uint8_t>(i))}));
        stream.insert(stream.end(), frames.back().begin(), frames.back().end());
    }
    DevGameServer server({.readIncoming = false, .log = false});
    LoopbackClient client(server.port());

    std::size_t written = 0;
    // Each completion starts the next write where the last one stopped, as async_write_some may
    // take only part of what it is offered. Once the socket buffers are full no completion comes
    // and written stands still, which is how the test sees the server holding its peer back.
    std::function<void()> writeMore = [&] {
        client.socket().async_write_some(
            asio::buffer(stream.data() + written, stream.size() - written),
            [&](boost::system::error_code ec, std::size_t n) {
                written += n;
                if (!ec && written < stream.size()) writeMore();
            });
    };
    writeMore();
    const auto allWritten = [&] { return written == stream.size(); };
    EXPECT_FALSE(
        testsupport::runUntil(client.ioc(), std::chrono::steady_clock::now() + 500ms, allWritten));
    EXPECT_TRUE(server.frames(0).empty());

    ASSERT_TRUE(server.resumeReading(0));
    // The client's writes advance only while its event loop runs, so they have to finish here
    // before the thread turns to waiting on the server.
    EXPECT_TRUE(
        testsupport::runUntil(client.ioc(), std::chrono::steady_clock::now() + WAIT, allWritten));
    ASSERT_TRUE(server.waitForFrames(0, frames.size(), WAIT));
    EXPECT_EQ(server.frames(0), frames);
}

TEST(DevGameServer, DropsAPeerWhoseStreamCannotBeFramed) {
    DevGameServer server;
    LoopbackClient client(server.port());
    // The second frame announces a length of zero, which has no room even for the type byte. The
    // frame before it is still recorded, and the connection then ends without an answer.
    ASSERT_TRUE(client.write(concat({hex("01 00 63"), hex("00 00 63")})));
    Bytes received;
    EXPECT_TRUE(client.readToEnd(received));
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(server.frames(0), std::vector<Bytes>{hex("01 00 63")});
}

TEST(DevGameServer, StopEndsEveryConnectionAndTheListener) {
    DevGameServer server;
    const std::uint16_t port = server.port();
    LoopbackClient a(port);
    LoopbackClient b(port);
    // Both connections have to be accepted before the stop, so that it is the server that ends
    // them and not merely the closing listener.
    ASSERT_TRUE(server.waitForConnections(2, WAIT));
    server.stop();
    Bytes ignored;
    EXPECT_TRUE(a.readToEnd(ignored));
    EXPECT_TRUE(b.readToEnd(ignored));
    EXPECT_FALSE(LoopbackClient(port).connected());
    server.stop();  // a second stop, and the destructor's, do nothing
}

TEST(DevGameServer, ConnectionsNotYetAcceptedAreRefusedOrWaitedFor) {
    DevGameServer server;
    EXPECT_FALSE(server.send(0, hex("01 00 63")));
    EXPECT_FALSE(server.closeConnection(0));
    EXPECT_FALSE(server.resumeReading(0));
    EXPECT_TRUE(server.frames(0).empty());
    // An unknown connection is not an instant failure here: the call waits for the connection as
    // well as for its frame. That is why the check below needs no waitForConnections first.
    EXPECT_FALSE(server.waitForFrames(0, 1, QUIET));

    LoopbackClient client(server.port());
    ASSERT_TRUE(client.write(hex("01 00 63")));
    EXPECT_TRUE(server.waitForFrames(0, 1, WAIT));
}

TEST(DevGameServer, CannotListenOnAPortInUse) {
    DevGameServer first;
    // The first server has to stay alive through this check, as it is what holds the port.
    EXPECT_THROW(DevGameServer({}, "127.0.0.1", first.port()), boost::system::system_error);
}

// The executable, run as a process.
class DevGameServerProgram : public ::testing::Test {
protected:
    testsupport::ProxyProcess process_;

    void start(std::vector<std::string> args) {
        const auto err = process_.start("dev-game-server", std::move(args));
        // A fatal check in a helper ends the helper alone; the test that called it goes on to its
        // next line.
        ASSERT_FALSE(err) << err.text;
    }
};

TEST_F(DevGameServerProgram, ServesUntilSignalledThenExitsZero) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        testsupport::ProxyProcess process;
        // Chosen by the test, because it needs to know the port before the process is up.
        const std::uint16_t port = testsupport::freeLoopbackPort();
        ASSERT_FALSE(
            process.start("dev-game-server", {"--listen", "127.0.0.1:" + std::to_string(port)}));
        ASSERT_TRUE(process.waitUntilListening(port, WAIT)) << process.stderrText();
        {
            // The scope closes this client before the signal is sent, so the exit is tested with
            // no client still connected.
            LoopbackClient client(port);
            ASSERT_TRUE(client.write(concat({playerInfoFrame("Eve"), joinGameFrame()})));
            const Bytes expected = greetingAnswer("Eve");
            EXPECT_EQ(client.read(expected.size()), expected);
        }
        EXPECT_TRUE(process.waitForLogLine("player info, name \"Eve\"", WAIT));
        ASSERT_TRUE(process.sendSignal(signal));
        // An exit code of zero shows that the program handled the signal; the default action would
        // have killed it without an exit code.
        EXPECT_EQ(process.waitExit(WAIT), testsupport::ExitStatus::exitCode(0))
            << process.stderrText();
    }
}

TEST_F(DevGameServerProgram, RefusesABadCommandLineWithOneLineAndStatusTwo) {
    // An unknown flag, a flag without its value, two values that are not a usable address, and a
    // stray argument. Each has to end the process by itself, before it serves anything.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--listen"},
        {"--listen", "nonsense"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", "127.0.0.1:1", "extra"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        testsupport::ProxyProcess process;
        ASSERT_FALSE(process.start("dev-game-server", args));
        EXPECT_EQ(process.waitExit(WAIT), testsupport::ExitStatus::exitCode(2));
        EXPECT_EQ(process.logLines().size(), 1u) << process.stderrText();
    }
}

TEST_F(DevGameServerProgram, ATakenPortIsOneLineAndStatusOne) {
    // The command line is well formed and only the port is unavailable, hence status 1 here and
    // not the 2 of a bad command line.
    DevGameServer taken({.log = false});
    start({"--listen", "127.0.0.1:" + std::to_string(taken.port())});
    EXPECT_EQ(process_.waitExit(WAIT), testsupport::ExitStatus::exitCode(1));
    EXPECT_EQ(process_.logLines().size(), 1u) << process_.stderrText();
}

TEST_F(DevGameServerProgram, HelpNamesTheListenFlagAndExitsZero) {
    start({"--help"});
    EXPECT_EQ(process_.waitExit(WAIT), testsupport::ExitStatus::exitCode(0));
    // Help is looked for on standard output, whereas the tests of refused starts count log lines.
    EXPECT_NE(process_.stdoutText().find("--listen"), std::string::npos);
}

}  // namespace
}  // namespace devserver
