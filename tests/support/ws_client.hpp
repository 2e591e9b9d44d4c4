// A WebSocket client for tests, over plain TCP to 127.0.0.1. Every call takes a timeout and
// returns within it (plus a moment for clean-up after a failed connect): the client's io_context
// runs only inside its calls, so a silent server cannot hang a test.
//
// A read or a write that times out is not cancelled: it stays pending and goes on whenever a
// later call runs, so the stream stays usable. A timed-out read() is taken up by the next read();
// a later send() first waits for a pending write to finish. The client reads only while a read()
// (or waitForPong()) is pending, at most one message ahead, so a test that does not call read()
// applies back-pressure to the server.
//
// For one thread. Not copyable or movable: pending operations refer to the object.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"
#include "tests/support/raw_http.hpp"

namespace testsupport {

struct WsRead {
    enum class Kind {
        Message,  // data, binary
        Closed,   // the server's close frame: closeCode, closeReason
        Error,    // the connection failed or ended without a close frame: error
        Timeout,  // nothing within the timeout; the read stays pending
    };
    Kind kind = Kind::Timeout;
    transform::Bytes data;
    bool binary = false;
    std::uint16_t closeCode = 0;
    std::string closeReason;
    std::string error;

    std::string text() const { return std::string(data.begin(), data.end()); }
};

const char* kindName(WsRead::Kind kind);
std::ostream& operator<<(std::ostream& out, const WsRead& r);  // for test failure messages

class WsClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    WsClient();
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Opens 127.0.0.1:port and performs the handshake for `path`. Host is "127.0.0.1:PORT" and
    // there is no Origin; `headers` are set last, replacing fields of the same name (Host too).
    // Drops any earlier connection first. After a refusal handshakeResponse() holds the answer.
    transform::Error connect(std::uint16_t port, std::string_view path = "/",
                             const Headers& headers = {},
                             std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // The server's answer to the last handshake, 101 or a refusal; status 0 when none came.
    const HttpResponse& handshakeResponse() const { return handshake_; }

    // One message, binary or text.
    transform::Error send(transform::ByteView bytes, bool binary = true,
                          std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    transform::Error sendText(std::string_view text,
                              std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    WsRead read(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    transform::Error ping(std::string_view payload = {},
                          std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    // True once a pong has arrived that no earlier waitForPong() took; takes it. Reads (see
    // above) while it waits.
    bool waitForPong(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // The close handshake: sends a close frame with `code` and waits for the server's.
    transform::Error close(std::uint16_t code = 1000, std::string_view reason = {},
                           std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // Closes the TCP connection at once, without a close frame: a client whose connection breaks.
    void drop();

    bool isOpen() const { return ws_ && ws_->is_open(); }

private:
    using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

    void abandon();
    void startRead();
    bool waitForWrite(std::chrono::steady_clock::time_point deadline);

    boost::asio::io_context ioc_;
    std::unique_ptr<Ws> ws_;
    HttpResponse handshake_;
    boost::beast::websocket::response_type handshakeRaw_;

    boost::beast::flat_buffer readBuffer_;
    bool readPending_ = false;
    std::optional<WsRead> readResult_;

    transform::Bytes writeBuffer_;
    bool writePending_ = false;
    transform::Error writeResult_;

    std::size_t pongs_ = 0;
    std::size_t pongsTaken_ = 0;
};

}  // namespace testsupport
