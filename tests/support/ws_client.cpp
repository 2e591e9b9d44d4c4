/*
 * Gives tests a WebSocket client with blocking calls over Beast's asynchronous ones: a call starts
 * an operation on the shared io_context and runs it until the handler has set a flag or the
 * deadline passes. An operation that times out is not cancelled, except in connecting; it stays
 * pending, and a later call lets it finish. Reads and writes are tracked apart, with at most one
 * of either outstanding, as Beast requires. The stream is plain or TLS, held in one variant so the
 * same code serves both. Connecting first discards any earlier connection, so one object can be
 * used again and again.
 */
#include "tests/support/ws_client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/error.hpp>
#include <exception>
#include <type_traits>

namespace testsupport {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds the clean-up of an abandoned connection: its cancelled handlers run at once.
constexpr std::chrono::milliseconds ABANDON_GRACE = 1s;

}  // namespace

const char* kindName(WsRead::Kind kind) {
    switch (kind) {
        case WsRead::Kind::Message:
            return "Message";
        case WsRead::Kind::Closed:
            return "Closed";
        case WsRead::Kind::Error:
            return "Error";
        case WsRead::Kind::Timeout:
            return "Timeout";
    }
    // Reached when the value is none of the enumerators, as after a bad cast.
    return "?";
}

// Prints a message's size and not its content, as in "Message text, 5 bytes"; a close reads as:
// Closed code 1000 reason "bye".
std::ostream& operator<<(std::ostream& out, const WsRead& r) {
    out << kindName(r.kind);
    switch (r.kind) {
        case WsRead::Kind::Message:
            return out << (r.binary ? " binary, " : " text, ") << r.data.size() << " bytes";
        case WsRead::Kind::Closed:
            return out << " code " << r.closeCode << " reason \"" << r.closeReason << "\"";
        case WsRead::Kind::Error:
            return out << " " << r.error;
        case WsRead::Kind::Timeout:
            return out;
    }
    return out;
}

WsClient::WsClient() = default;

// Pending handlers hold `this`, so they have to run before the members go.
WsClient::~WsClient() { abandon(); }

// Tells whether a stream object exists, not whether it still works: after drop() or reset() this
// stays true until abandon() replaces the pointer.
bool WsClient::connected() const {
    return std::visit([](const auto& ws) { return ws != nullptr; }, ws_);
}

bool WsClient::isOpen() const {
    return std::visit([](const auto& ws) { return ws && ws->is_open(); }, ws_);
}

// Returns the object to its unconnected state; harmless when there is no connection. Closing the
// socket makes outstanding operations complete with an error, so their handlers are ready to run.
void WsClient::abandon() {
    if (connected()) {
        withWs([](auto& ws) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(ws).close(ignored);
        });
        // Pending handlers refer to this object: let them finish before anything goes away.
        ioc_.restart();
        // An io_context that has run out of work stays stopped, and would run nothing here without
        // the restart() before it.
        ioc_.run_for(ABANDON_GRACE);
        // The TLS stream was built on the context, so the stream goes first. A null plain pointer
        // stands for "not connected" whichever kind was held before.
        ws_ = std::unique_ptr<PlainWs>();
        tlsContext_.reset();
    }
    // Cleared after the handlers have run, since they have just stored the old connection's
    // results here; otherwise the next connection's first read() would return one of them.
    readPending_ = false;
    readResult_.reset();
    writePending_ = false;
    writeResult_ = {};
    pongs_ = pongsTaken_ = 0;
}

// Needs caFile_ to be set. Context and stream are built in locals and stored once everything has
// succeeded, so a failure leaves the client unconnected. Both live on the heap: the stream keeps
// referring to the context, which must not move.
transform::Error WsClient::makeTlsStream() {
    // Asio reports a context or a stream it cannot make by throwing.
    try {
        auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
        boost::system::error_code ec;
        context->load_verify_file(*caFile_, ec);
        if (ec) return {"the CA file " + *caFile_ + ": " + ec.message()};
        // This error is not tested at once: it skips the verify callback and is reported by the
        // check after it.
        context->set_verify_mode(ssl::verify_peer, ec);
        auto ws = std::make_unique<TlsWs>(ioc_, *context);
        auto& tls = ws->next_layer();
        // The server is dialled by address: its certificate must name that address.
        if (!ec) tls.set_verify_callback(ssl::host_name_verification("127.0.0.1"), ec);
        if (ec) return {"TLS settings: " + ec.message()};
        // The name sent to the server (SNI) is separate from the address its certificate is
        // checked against. OpenSSL returns 1 for success.
        if (SSL_set_tlsext_host_name(tls.native_handle(), "localhost") != 1) {
            return {"TLS settings: the server name is refused"};
        }
        tlsContext_ = std::move(context);
        ws_ = std::move(ws);
        return {};
    } catch (const std::exception& e) {
        return {std::string("TLS settings: ") + e.what()};
    }
}

// Runs TCP connect, the TLS handshake if a CA file is set, and the upgrade as a chain of handlers
// under one deadline. On failure nothing stays connected, but handshake_ keeps whatever response
// was read, so a test can inspect a refused upgrade.
transform::Error WsClient::connect(std::uint16_t port, std::string_view path,
                                   const Headers& headers, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    abandon();
    handshake_ = {};
    handshakeRaw_ = {};
    // A response is made with status 200: 0 tells that none was read.
    handshakeRaw_.result(0u);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string target(path);
    if (caFile_) {
        if (auto err = makeTlsStream()) return {"connect to " + host + target + ": " + err.text};
    } else {
        ws_ = std::make_unique<PlainWs>(ioc_);
    }

    // The steps run as handlers inside runUntil below, while these locals exist; each step's
    // own locals are captured by value.
    bool done = false;
    boost::system::error_code result;
    bool tlsFailed = false;
    // Ends the chain, called by the first step that fails or by the upgrade. Copies of it sit in
    // the handlers but still refer to this call's locals, so none may be left pending when
    // connect() returns.
    const auto finish = [&](boost::system::error_code ec, bool duringTls) {
        result = ec;
        tlsFailed = duringTls;
        done = true;
    };
    withWs([&](auto& ws) {
        // The stream keeps the decorator, hence the copy of `headers`. set() replaces a field of
        // the same name: of two equal names the last one counts, and a default such as Host can be
        // overridden.
        ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        // Counts upwards for as long as the connection lasts; waitForPong() keeps its own count of
        // those already taken.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) ++pongs_;
        });
        const auto upgrade = [&ws, &host, &target, finish, this] {
            ws.async_handshake(handshakeRaw_, host, target,
                               [finish](boost::system::error_code ec) { finish(ec, false); });
        };
        const auto secure = [&ws, finish, upgrade] {
            // Decided at compile time because the plain stream's next layer is a TCP socket, which
            // has no async_handshake to compile against.
            if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, TlsWs>) {
                ws.next_layer().async_handshake(ssl::stream_base::client,
                                                [finish, upgrade](boost::system::error_code ec) {
                                                    if (ec) return finish(ec, true);
                                                    upgrade();
                                                });
            } else {
                upgrade();
            }
        };
        beast::get_lowest_layer(ws).async_connect({asio::ip::address_v4::loopback(), port},
                                                  [finish, secure](boost::system::error_code ec) {
                                                      if (ec) return finish(ec, false);
                                                      secure();
                                                  });
    });
    const bool finished = runUntil(ioc_, deadline, [&] { return done; });

    // Done before the error checks, so that a response is recorded even if the upgrade failed. A
    // header sent twice gives two entries.
    if (handshakeRaw_.result_int() != 0) {
        handshake_.version = handshakeRaw_.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
        handshake_.status = static_cast<int>(handshakeRaw_.result_int());
        handshake_.reason = std::string(handshakeRaw_.reason());
        for (const auto& field : handshakeRaw_) {
            handshake_.headers.emplace_back(std::string(field.name_string()),
                                            std::string(field.value()));
        }
        handshake_.body = handshakeRaw_.body();
    }
    if (!finished) {
        abandon();  // runs the handlers above while `done` and `result` still exist
        return {"connect to " + host + target + ": timed out"};
    }
    if (result) {
        // A server answering 401 adds " (status 401)" to the message; with no response read,
        // status is 0 and nothing is added.
        const std::string status =
            handshake_.status ? " (status " + std::to_string(handshake_.status) + ")" : "";
        abandon();
        return {"connect to " + host + target + ": " + (tlsFailed ? "TLS handshake failed: " : "") +
                result.message() + status};
    }
    return {};
}

// Call with a connection and no read pending. The outcome is parked in readResult_ until read()
// takes it, so a read begun by waitForPong() loses no message.
void WsClient::startRead() {
    readPending_ = true;
    readBuffer_.clear();
    withWs([this](auto& ws) {
        ws.async_read(readBuffer_, [this, &ws](boost::system::error_code ec, std::size_t) {
            readPending_ = false;
            WsRead r;
            if (!ec) {
                r.kind = WsRead::Kind::Message;
                r.binary = ws.got_binary();
                const auto data = readBuffer_.cdata();
                const auto* p = static_cast<const std::uint8_t*>(data.data());
                // Copied out because the next startRead() empties the buffer.
                r.data.assign(p, p + data.size());
            } else if (ec == websocket::error::closed) {
                r.kind = WsRead::Kind::Closed;
                r.closeCode = ws.reason().code;
                r.closeReason = std::string(ws.reason().reason.c_str());
            } else {
                r.kind = WsRead::Kind::Error;
                r.error = ec.message();
                r.closeCode = ws.reason().code;
                r.closeReason = std::string(ws.reason().reason.c_str());
            }
            readResult_ = std::move(r);
        });
    });
}

// Takes a parked result first, then joins a pending read, and starts a new one if there is
// neither. If a read(100ms) times out and the message comes later, the next read() returns that
// message.
WsRead WsClient::read(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!readResult_ && !readPending_) {
        if (!connected()) {
            WsRead r;
            r.kind = WsRead::Kind::Error;
            r.error = "not connected";
            return r;
        }
        startRead();
    }
    if (!runUntil(ioc_, deadline, [&] { return readResult_.has_value(); })) return {};
    WsRead r = std::move(*readResult_);
    // A moved-from optional still has a value; without the reset the next read() would return an
    // empty shell.
    readResult_.reset();
    return r;
}

// send(), ping() and close() share the one pending flag. They call this twice under one deadline:
// first to let an earlier operation finish, then to await their own.
bool WsClient::waitForWrite(Clock::time_point deadline) {
    return runUntil(ioc_, deadline, [&] { return !writePending_; });
}

transform::Error WsClient::send(transform::ByteView bytes, bool binary,
                                std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!connected()) return {"not connected"};
    if (!waitForWrite(deadline)) return {"send: timed out behind the previous write"};
    // Asio does not copy what it writes, and the write may outlast this call after a timeout, so
    // the bytes live in a member. It may be refilled only once the previous write is over, hence
    // the wait above.
    writeBuffer_.assign(bytes.begin(), bytes.end());
    writePending_ = true;
    withWs([&](auto& ws) {
        ws.binary(binary);
        ws.async_write(
            asio::buffer(writeBuffer_), [this](boost::system::error_code ec, std::size_t) {
                writePending_ = false;
                writeResult_ = ec ? transform::Error{"send: " + ec.message()} : transform::Error{};
            });
    });
    if (!waitForWrite(deadline)) return {"send: timed out, the write stays pending"};
    return writeResult_;
}

// The text need last only for this call, as send() copies it; errors read "send: ...".
transform::Error WsClient::sendText(std::string_view text, std::chrono::milliseconds timeout) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return send(transform::ByteView(p, text.size()), false, timeout);
}

// Success means the ping was written, not answered; waitForPong() waits for the answer. Beast's
// ping_data holds at most 125 bytes, the limit for a control frame, and throws on more.
transform::Error WsClient::ping(std::string_view payload, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!connected()) return {"not connected"};
    if (!waitForWrite(deadline)) return {"ping: timed out behind the previous write"};
    writePending_ = true;
    withWs([&](auto& ws) {
        ws.async_ping(websocket::ping_data(payload.data(), payload.size()),
                      [this](boost::system::error_code ec) {
                          writePending_ = false;
                          writeResult_ =
                              ec ? transform::Error{"ping: " + ec.message()} : transform::Error{};
                      });
    });
    if (!waitForWrite(deadline)) return {"ping: timed out, the write stays pending"};
    return writeResult_;
}

// Each success uses up one pong, including those that came in during earlier calls: with two
// counted and none taken, two calls return true and a third waits for another.
bool WsClient::waitForPong(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!connected()) return false;
    // Control frames are seen only by a read in progress.
    if (!readResult_ && !readPending_) startRead();
    if (!runUntil(ioc_, deadline, [&] { return pongs_ > pongsTaken_; })) return false;
    ++pongsTaken_;
    return true;
}

// Completes when the server's close frame has come, not when ours is sent, so the timeout covers
// the whole closing handshake. The reason may have 123 bytes: a control frame's 125 less two for
// the code.
transform::Error WsClient::close(std::uint16_t code, std::string_view reason,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!connected()) return {"not connected"};
    if (!waitForWrite(deadline)) return {"close: timed out behind the previous write"};
    writePending_ = true;
    withWs([&](auto& ws) {
        ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                       [this](boost::system::error_code ec) {
                           writePending_ = false;
                           writeResult_ =
                               ec ? transform::Error{"close: " + ec.message()} : transform::Error{};
                       });
    });
    if (!waitForWrite(deadline)) return {"close: timed out waiting for the server's close frame"};
    return writeResult_;
}

// Ends the TCP connection without a close frame or a TLS close_notify. The stream object stays,
// because cancelled handlers still refer to it and run in a later call.
void WsClient::drop() {
    if (!connected()) return;
    withWs([](auto& ws) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
    });
}

void WsClient::reset() {
    if (!connected()) return;
    withWs([](auto& ws) {
        boost::system::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws);
        // Lingering for zero seconds makes close() discard unsent data and send a reset instead of
        // a normal end of stream. It must be set while the socket is still open.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    });
}

}  // namespace testsupport
