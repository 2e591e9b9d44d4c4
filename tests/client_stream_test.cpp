#include "proxy/client_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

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
