// A WebSocket client for tests, to 127.0.0.1 over plain TCP or, after useTls(), over TLS. Every
// call takes a timeout and returns within it (plus a moment for clean-up after a failed connect):
// the client's io_context runs only inside its calls, so a silent server cannot hang a test.
//
// A read or a write that times out is not cancelled: it stays pending and goes on whenever a
// later call runs, so the stream stays usable. A timed-out read() is taken up by the next read();
// a later send() first waits for a pending write to finish. The client reads only while a read()
// (or waitForPong()) is pending, at most one message ahead, so a test that does not call read()
// applies back-pressure to the server.
//
// Over TLS a closing handshake, whichever side begins it, ends TLS too: once the close frames
// have crossed, each side sends its close_notify and waits for the other's. A server that then
// closes the TCP connection without one leaves close() failing, or read() with an Error
// ("stream truncated") in place of Closed.
//
// For one thread. Not copyable or movable: pending operations refer to the object.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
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
#include <variant>
#include <vector>

#include "Nimbrel/transform/bytes.hpp"
#include "tests/support/raw_http.hpp"

namespace testsupport {

struct WsRead {
    enum class Kind {
        Message,  // data, binary
        Closed,   // the server's close frame: closeCode, closeReason
        // The connection failed or ended without a close frame: error. Also a close frame
        // whose closing handshake then failed (a front that resets the connection behind it):
        // closeCode and closeReason are then set too.
        Error,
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

    // Connections from now on use TLS (1.2 or 1.3): the server's certificate must verify against
    // the PEM certificates in `caFile` and name the IP address 127.0.0.1; the client offers the
    // server name localhost. The file is read at each connect, so it may be replaced in between.
    void useTls(std::string caFile) { caFile_ = std::move(caFile); }

    // Opens 127.0.0.1:port, with TLS its handshake, and performs the handshake for `path`. Host is
    // "127.0.0.1:PORT" and there is no Origin; `headers` are set last, replacing fields of the same
    // name (Host too). Drops any earlier connection first. After a refusal handshakeResponse()
    // holds the answer.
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

    // Closes the TCP connection at once, without a close frame (nor, over TLS, a close_notify): a
    // client whose connection breaks.
    void drop();
    // The same with a reset (SO_LINGER 0): what the client had sent and the server not yet read
    // is lost with the connection, as when a phone leaves a network.
    void reset();

    bool isOpen() const;

private:
    using PlainWs = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
    using TlsWs =
        boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

    // Calls f with the stream of the connection, whichever kind it is; only while connected().
    template <class F>
    decltype(auto) withWs(F&& f) {
        return std::visit([&](auto& ws) -> decltype(auto) { return f(*ws); }, ws_);
    }
    bool connected() const;

    // The TLS stream of the next connection, with its context: the CA file read, the checks set.
    transform::Error makeTlsStream();
    void abandon();
    void startRead();
    bool waitForWrite(std::chrono::steady_clock::time_point deadline);

    boost::asio::io_context ioc_;
    std::optional<std::string> caFile_;
    // Outlives the stream made with it.
    std::unique_ptr<boost::asio::ssl::context> tlsContext_;
    // Both kinds null: not connected.
    std::variant<std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws_;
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
