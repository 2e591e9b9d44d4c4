#include "proxy/stream/client_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string>

namespace {

TEST(ClientStream, StripsOnlyServerLinesOfTheHead) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Beast's 101",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
         "Sec-WebSocket-Accept: x=\r\nServer: Boost.Beast/345\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
         "Sec-WebSocket-Accept: x=\r\n\r\n"},
        {"first and in any case", "HTTP/1.1 101 OK\r\nserver: a\r\nUpgrade: b\r\nSERVER: c\r\n\r\n",
         "HTTP/1.1 101 OK\r\nUpgrade: b\r\n\r\n"},
        {"a name that only begins with Server", "HTTP/1.1 101 OK\r\nServer-Timing: 1\r\n\r\n",
         "HTTP/1.1 101 OK\r\nServer-Timing: 1\r\n\r\n"},
        {"bytes behind the head stay", "HTTP/1.1 101 OK\r\nServer: a\r\n\r\nServer: b\r\n",
         "HTTP/1.1 101 OK\r\n\r\nServer: b\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.in;
        proxy::stripServerHeaders(text, text.find("\r\n\r\n"));
        EXPECT_EQ(text, c.out);
    }
}


// The corked output behind the head: what the session writes in one turn reaches the peer whole
// and in order, and a drain completes once it has gone out.
TEST(ClientStream, WritesOfOneTurnLeaveTogetherInOrderAndDrainWaitsForThem) {
    namespace net = boost::asio;
    using tcp = net::ip::tcp;
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    tcp::socket peer(ioc);
    proxy::ClientStream<tcp::socket> stream(ioc);
    stream.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(peer);

    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nServer: x\r\n\r\n";
    bool headDone = false;
    net::async_write(stream, net::buffer(head),
                     [&](const boost::system::error_code& ec, std::size_t) {
                         EXPECT_FALSE(ec);
                         headDone = true;
                     });
    ioc.run_for(std::chrono::seconds(2));
    ASSERT_TRUE(headDone);

    std::string frames;
    for (int i = 0; i < 200; ++i) {
        const std::string frame = "frame " + std::to_string(i) + ";";
        boost::system::error_code ec;
        EXPECT_EQ(stream.write_some(net::buffer(frame), ec), frame.size());
        EXPECT_FALSE(ec);
        frames += frame;
    }
    EXPECT_EQ(stream.output().backlog(), frames.size());  // queued, not yet written
    bool drained = false;
    stream.async_drain([&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec);
        drained = true;
    });
    ioc.restart();
    ioc.run_for(std::chrono::seconds(2));
    ASSERT_TRUE(drained);
    EXPECT_EQ(stream.output().backlog(), 0u);

    const std::string expected = "HTTP/1.1 101 Switching Protocols\r\n\r\n" + frames;
    std::string got(expected.size(), '\0');
    net::read(peer, net::buffer(got));
    EXPECT_EQ(got, expected);
}

}  // namespace

// What the client stream relies on in the WebSocket layer (Boost 1.81), pinned so that an upgrade
// that changes it fails here rather than quietly on the wire.
namespace beastpins {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

const std::string UPGRADE =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked binary frame as a client sends it.
std::string clientFrame(const std::string& payload) {
    std::string f;
    f.push_back(static_cast<char>(0x82));
    f.push_back(static_cast<char>(0x80 | payload.size()));  // short payloads only
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(payload[i] ^ mask[i % 4]);
    return f;
}

// A connected pair: `stream` on the bridge's side, `peer` the client's raw socket.
template <class Stream>
struct Pair {
    net::io_context ioc;
    tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
    tcp::socket peer{ioc};
    Stream stream{ioc};

    Pair() {
        boost::beast::get_lowest_layer(stream).connect(acceptor.local_endpoint());
        acceptor.accept(peer);
    }

    // Runs the upgrade; the peer's view of the 101 answer.
    std::string accept() {
        net::write(peer, net::buffer(UPGRADE));
        bool done = false;
        stream.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.erase(boost::beast::http::field::server); }));
        stream.async_accept([&](const boost::system::error_code& ec) {
            EXPECT_FALSE(ec) << ec.message();
            done = true;
        });
        ioc.run_for(std::chrono::seconds(2));
        EXPECT_TRUE(done);
        std::string head;
        char c = 0;
        while (head.find("\r\n\r\n") == std::string::npos && net::read(peer, net::buffer(&c, 1)) == 1) {
            head.push_back(c);
        }
        return head;
    }
};

bool hasServerLine(const std::string& head) {
    return head.find("\r\nServer:") != std::string::npos ||
           head.find("\r\nserver:") != std::string::npos;
}

TEST(BeastBehaviour, TheAcceptAddsAServerHeaderAfterTheDecoratorAndTheStreamStripsIt) {
    Pair<websocket::stream<tcp::socket>> plain;
    const std::string raw = plain.accept();
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 101")) << raw;
    EXPECT_TRUE(hasServerLine(raw)) << "the layer no longer adds Server after the decorator:\n"
                                    << raw;

    Pair<websocket::stream<proxy::ClientStream<tcp::socket>>> bridged;
    const std::string stripped = bridged.accept();
    EXPECT_TRUE(stripped.starts_with("HTTP/1.1 101")) << stripped;
    EXPECT_FALSE(hasServerLine(stripped)) << stripped;
}

// The writer toward the game server takes a read going out to the socket as the end of a client's
// burst: the layer must not read the socket while the bytes it holds still make a whole frame.
TEST(BeastBehaviour, TheLayerGoesBackToTheSocketOnlyOnceItsBytesMakeNoWholeFrame) {
    Pair<websocket::stream<proxy::ClientStream<tcp::socket>>> p;
    p.accept();
    int readsOut = 0;
    net::write(p.peer, net::buffer(clientFrame("one") + clientFrame("two")));

    const auto readMessage = [&](std::string& got) {
        got.clear();
        char room[64];
        bool done = false;
        p.stream.async_read_some(net::buffer(room), [&](const boost::system::error_code& ec,
                                                        std::size_t n) {
            EXPECT_FALSE(ec) << ec.message();
            got.assign(room, n);
            done = true;
        });
        if (p.stream.next_layer().readPending()) ++readsOut;
        p.ioc.restart();
        while (!done && p.ioc.run_one_for(std::chrono::seconds(2)) > 0) {
        }
        EXPECT_TRUE(done);
        p.stream.next_layer().messageTaken();
    };
    std::string got;
    readMessage(got);
    EXPECT_EQ(got, "one");
    EXPECT_EQ(readsOut, 1);
    EXPECT_FALSE(p.stream.next_layer().readPending());
    readMessage(got);
    EXPECT_EQ(got, "two");
    EXPECT_EQ(readsOut, 1) << "the second frame was already held: no read should go out";
}

// The forwarding loop frames envelopes with the layer's synchronous write: under the corked
// output it must return at once, with the whole frame queued and nothing written yet.
TEST(BeastBehaviour, ASynchronousWriteQueuesOneWholeFrameInTheCorkedOutput) {
    Pair<websocket::stream<proxy::ClientStream<tcp::socket>>> p;
    p.accept();
    p.stream.binary(true);
    p.stream.write_buffer_bytes(4096);
    const std::string payload(300, 'x');
    boost::system::error_code ec;
    p.stream.write(net::buffer(payload), ec);
    ASSERT_FALSE(ec) << ec.message();
    // 2 bytes of header and 2 of the 16-bit length, unmasked, then the payload.
    EXPECT_EQ(p.stream.next_layer().output().backlog(), 4 + payload.size());
    p.ioc.restart();
    p.ioc.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(p.stream.next_layer().output().backlog(), 0u);
    std::string got(4 + payload.size(), '\0');
    net::read(p.peer, net::buffer(got));
    EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x82u);
    EXPECT_EQ(static_cast<unsigned char>(got[1]), 126u);
    EXPECT_EQ(got.substr(4), payload);
}

}  // namespace beastpins
