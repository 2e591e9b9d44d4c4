#include "proxy/client_stream.hpp"

#include <gtest/gtest.h>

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

}  // namespace
