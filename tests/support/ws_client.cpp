#include "tests/support/ws_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/error.hpp>

namespace testsupport {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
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
    return "?";
}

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

WsClient::~WsClient() { abandon(); }

void WsClient::abandon() {
    if (ws_) {
        boost::system::error_code ignored;
        ws_->next_layer().close(ignored);
        // Pending handlers refer to this object: let them finish before anything goes away.
        ioc_.restart();
        ioc_.run_for(ABANDON_GRACE);
        ws_.reset();
    }
    readPending_ = false;
    readResult_.reset();
    writePending_ = false;
    writeResult_ = {};
    pongs_ = pongsTaken_ = 0;
}

transform::Error WsClient::connect(std::uint16_t port, std::string_view path,
                                   const Headers& headers, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    abandon();
    handshake_ = {};
    handshakeRaw_ = {};
    ws_ = std::make_unique<Ws>(ioc_);
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws_->control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::pong) ++pongs_;
    });

    bool done = false;
    boost::system::error_code result;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string target(path);
    ws_->next_layer().async_connect(
        {asio::ip::address_v4::loopback(), port}, [&](boost::system::error_code ec) {
            if (ec) {
                result = ec;
                done = true;
                return;
            }
            ws_->async_handshake(handshakeRaw_, host, target, [&](boost::system::error_code hec) {
                result = hec;
                done = true;
            });
        });
    const bool finished = runUntil(ioc_, deadline, [&] { return done; });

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
        const std::string status =
            handshake_.status ? " (status " + std::to_string(handshake_.status) + ")" : "";
        abandon();
        return {"connect to " + host + target + ": " + result.message() + status};
    }
    return {};
}

void WsClient::startRead() {
    readPending_ = true;
    readBuffer_.clear();
    ws_->async_read(readBuffer_, [this](boost::system::error_code ec, std::size_t) {
        readPending_ = false;
        WsRead r;
        if (!ec) {
            r.kind = WsRead::Kind::Message;
            r.binary = ws_->got_binary();
            const auto data = readBuffer_.cdata();
            const auto* p = static_cast<const std::uint8_t*>(data.data());
            r.data.assign(p, p + data.size());
        } else if (ec == websocket::error::closed) {
            r.kind = WsRead::Kind::Closed;
            r.closeCode = ws_->reason().code;
            r.closeReason = std::string(ws_->reason().reason.c_str());
        } else {
            r.kind = WsRead::Kind::Error;
            r.error = ec.message();
        }
        readResult_ = std::move(r);
    });
}

WsRead WsClient::read(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!readResult_ && !readPending_) {
        if (!ws_) {
            WsRead r;
            r.kind = WsRead::Kind::Error;
            r.error = "not connected";
            return r;
        }
        startRead();
    }
    if (!runUntil(ioc_, deadline, [&] { return readResult_.has_value(); })) return {};
    WsRead r = std::move(*readResult_);
    readResult_.reset();
    return r;
}

bool WsClient::waitForWrite(Clock::time_point deadline) {
    return runUntil(ioc_, deadline, [&] { return !writePending_; });
}

transform::Error WsClient::send(transform::ByteView bytes, bool binary,
                                std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!ws_) return {"not connected"};
    if (!waitForWrite(deadline)) return {"send: timed out behind the previous write"};
    writeBuffer_.assign(bytes.begin(), bytes.end());
    writePending_ = true;
    ws_->binary(binary);
    ws_->async_write(asio::buffer(writeBuffer_), [this](boost::system::error_code ec, std::size_t) {
        writePending_ = false;
        writeResult_ = ec ? transform::Error{"send: " + ec.message()} : transform::Error{};
    });
    if (!waitForWrite(deadline)) return {"send: timed out, the write stays pending"};
    return writeResult_;
}

transform::Error WsClient::sendText(std::string_view text, std::chrono::milliseconds timeout) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return send(transform::ByteView(p, text.size()), false, timeout);
}

transform::Error WsClient::ping(std::string_view payload, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!ws_) return {"not connected"};
    if (!waitForWrite(deadline)) return {"ping: timed out behind the previous write"};
    writePending_ = true;
    ws_->async_ping(
        websocket::ping_data(payload.data(), payload.size()), [this](boost::system::error_code ec) {
            writePending_ = false;
            writeResult_ = ec ? transform::Error{"ping: " + ec.message()} : transform::Error{};
        });
    if (!waitForWrite(deadline)) return {"ping: timed out, the write stays pending"};
    return writeResult_;
}

bool WsClient::waitForPong(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!ws_) return false;
    // Control frames are seen only by a read in progress.
    if (!readResult_ && !readPending_) startRead();
    if (!runUntil(ioc_, deadline, [&] { return pongs_ > pongsTaken_; })) return false;
    ++pongsTaken_;
    return true;
}

transform::Error WsClient::close(std::uint16_t code, std::string_view reason,
                                 std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!ws_) return {"not connected"};
    if (!waitForWrite(deadline)) return {"close: timed out behind the previous write"};
    writePending_ = true;
    ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                     [this](boost::system::error_code ec) {
                         writePending_ = false;
                         writeResult_ =
                             ec ? transform::Error{"close: " + ec.message()} : transform::Error{};
                     });
    if (!waitForWrite(deadline)) return {"close: timed out waiting for the server's close frame"};
    return writeResult_;
}

void WsClient::drop() {
    if (!ws_) return;
    boost::system::error_code ignored;
    ws_->next_layer().close(ignored);
}

}  // namespace testsupport
