// The client's connection as the layers above it read and write it: the TCP socket itself, or a
// TLS stream over it when the bridge serves wss://. Which one is fixed when the connection is
// accepted; everything above (the upgrade, the WebSocket, the corked output) is the same for both.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <memory>
#include <utility>

#include "proxy/net_names.hpp"
#include "proxy/stream/tls_stream.hpp"

namespace proxy {

// Sockets bound to their event loop's executor type: the operations on them dispatch without the
// indirection of a type-erased executor.
using Socket = TlsStream::Socket;

class ClientTransport {
public:
    using executor_type = Socket::executor_type;
    using next_layer_type = Socket;
    using TlsStream = proxy::TlsStream;

    explicit ClientTransport(Socket socket) : plain_(std::move(socket)) {
        beast::error_code ignored;
        plain_.non_blocking(true, ignored);  // for tryWriteSome; asynchronous operations are as before
    }
    // TLS with `context`, which the connection keeps for as long as it lives: a reload that
    // replaces the bridge's context leaves established connections as they are.
    ClientTransport(Socket socket, std::shared_ptr<net::ssl::context> context)
        : plain_(socket.get_executor()),
          tls_(std::make_unique<Tls>(std::move(context), std::move(socket))) {}
    // A TLS connection's session and the context it was made of, on the way to another loop
    // with the connection's socket (releaseTls()).
    struct TlsHandOver {
        std::shared_ptr<net::ssl::context> context;
        ssl_st* session = nullptr;

        TlsHandOver() = default;
        TlsHandOver(const TlsHandOver&) = delete;
        TlsHandOver& operator=(const TlsHandOver&) = delete;
        ~TlsHandOver() {
            if (session != nullptr) freeTlsSession(session);
        }
    };
    // The connection `socket` goes on with, from another loop: plain when `tls` is null.
    ClientTransport(Socket socket, std::unique_ptr<TlsHandOver> tls) : plain_(socket.get_executor()) {
        if (!tls) {
            plain_ = std::move(socket);
            beast::error_code ignored;
            plain_.non_blocking(true, ignored);
            return;
        }
        tls_ = std::make_unique<Tls>(std::move(tls->context), std::move(socket),
                                     std::exchange(tls->session, nullptr));
    }
    // What a TLS connection's stream gives up for its connection to go on on another loop,
    // once its socket is released; null for a plain one.
    std::unique_ptr<TlsHandOver> releaseTls() {
        if (!tls_) return nullptr;
        auto h = std::make_unique<TlsHandOver>();
        h->context = tls_->context;
        h->session = tls_->stream.releaseSession();
        return h;
    }
    ClientTransport(ClientTransport&&) noexcept = default;
    ClientTransport& operator=(ClientTransport&&) = delete;

    executor_type get_executor() noexcept { return plain_.get_executor(); }
    Socket& next_layer() noexcept { return tls_ ? tls_->stream.next_layer() : plain_; }
    const Socket& next_layer() const noexcept { return tls_ ? tls_->stream.next_layer() : plain_; }
    // Closes the connection at once, whatever is pending on it.
    void close(beast::error_code& ec) { next_layer().close(ec); }
    // The TLS stream; null for a plain connection.
    TlsStream* tls() noexcept { return tls_ ? &tls_->stream : nullptr; }

    // A plain connection is read by this layer itself, not in the event loop's poller: bytes
    // leave the socket only here, where they are counted (bytesRead()), never in a completion
    // that has yet to run. Once the socket is released (its session moves to another loop), a
    // wait that ends reads nothing: the bytes are the next owner's.
    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return net::async_initiate<ReadToken, void(beast::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& b) {
                if (tls_) {
                    tls_->stream.async_read_some(b, std::move(handler));
                    return;
                }
                net::async_compose<decltype(handler), void(beast::error_code, std::size_t)>(
                    PlainRead<MutableBufferSequence>{this, b}, handler, plain_);
            },
            token, buffers);
    }

    // Bytes read so far (over TLS, what the records carried), counted as they are read.
    std::uint64_t bytesRead() const { return tls_ ? tls_->stream.bytesRead() : bytesRead_; }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return net::async_initiate<WriteToken, void(beast::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                if (tls_) {
                    tls_->stream.async_write_some(b, std::move(handler));
                } else {
                    plain_.async_write_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    // Writes what a plain socket takes at once, without waiting: would_block when it takes
    // nothing, and always over TLS, whose records only the asynchronous write makes.
    std::size_t tryWriteSome(const net::const_buffer& buffer, beast::error_code& ec) {
        if (tls_) {
            ec = net::error::would_block;
            return 0;
        }
        return plain_.write_some(buffer, ec);
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
        if (tls_) return tls_->stream.read_some(buffers, ec);
        const std::size_t n = plain_.read_some(buffers, ec);
        bytesRead_ += n;
        return n;
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
        return tls_ ? tls_->stream.write_some(buffers, ec) : plain_.write_some(buffers, ec);
    }

private:
    // Reads what the socket holds now, or waits until it is readable and reads then. A read
    // that takes bytes at once completes through a post, as every asynchronous operation must.
    template <class MutableBufferSequence>
    struct PlainRead {
        ClientTransport* t;
        MutableBufferSequence buffers;
        enum class State { Start, Posted, Waiting } state = State::Start;
        beast::error_code ec{};
        std::size_t n = 0;

        template <class Self>
        void operator()(Self& self, beast::error_code waitEc = {}) {
            switch (state) {
            case State::Start:
                // A socket the last read emptied has most likely nothing yet: waiting at once
                // spares the read that would only say so.
                if (!t->drained_ && tryRead()) {
                    state = State::Posted;
                    net::post(std::move(self));
                    return;
                }
                break;
            case State::Posted:
                self.complete(ec, n);
                return;
            case State::Waiting:
                if (waitEc) {
                    self.complete(waitEc, 0);
                    return;
                }
                if (!t->plain_.is_open()) {
                    self.complete(net::error::operation_aborted, 0);
                    return;
                }
                if (tryRead()) {
                    self.complete(ec, n);
                    return;
                }
                break;
            }
            state = State::Waiting;
            t->plain_.async_wait(Socket::wait_read, std::move(self));
        }

        // False when the socket has nothing to read yet. A socket opened after the transport
        // was made (a client's, by its connect) becomes non-blocking here.
        bool tryRead() {
            if (!t->plain_.non_blocking()) t->plain_.non_blocking(true, ec);
            n = t->plain_.read_some(buffers, ec);
            if (ec == net::error::would_block || ec == net::error::try_again) {
                t->drained_ = true;
                return false;
            }
            t->bytesRead_ += n;
            t->drained_ = n < net::buffer_size(buffers);
            return true;
        }
    };

    struct Tls {
        Tls(std::shared_ptr<net::ssl::context> c, Socket socket)
            : context(std::move(c)), stream(std::move(socket), context->native_handle()) {}
        Tls(std::shared_ptr<net::ssl::context> c, Socket socket, ssl_st* session)
            : context(std::move(c)), stream(std::move(socket), session) {}

        std::shared_ptr<net::ssl::context> context;
        TlsStream stream;
    };

    Socket plain_;  // the connection when plain; holds only the executor under TLS
    std::unique_ptr<Tls> tls_;
    std::uint64_t bytesRead_ = 0;  // of a plain connection
    bool drained_ = false;  // the last read took less than it had room for
};

// The WebSocket layer's closing of the connection: over TLS, close_notify first and then the
// TCP teardown, which waits for the client's side as far as the caller's limit allows. The
// closing handshake has ended the conversation by then, so the client's own closing alert is not
// waited for: many clients close their connection without one, and have closed it properly.
inline void teardown(beast::role_type role, ClientTransport& t, beast::error_code& ec) {
    using beast::websocket::teardown;
    if (ClientTransport::TlsStream* s = t.tls()) {
        beast::error_code ignored;
        s->shutdown(ignored);
    }
    teardown(role, t.next_layer(), ec);
}

namespace detail {

struct TlsTeardown {
    ClientTransport::TlsStream& stream;
    beast::role_type role;
    bool shutDown = false;
    bool tornDown = false;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}) {
        if (!shutDown) {
            shutDown = true;
            stream.async_shutdown(std::move(self));
            return;
        }
        if (!tornDown) {
            tornDown = true;
            using beast::websocket::async_teardown;
            async_teardown(role, stream.next_layer(), std::move(self));
            return;
        }
        self.complete(ec);
    }
};

}  // namespace detail

template <class TeardownHandler>
void async_teardown(beast::role_type role, ClientTransport& t, TeardownHandler&& handler) {
    if (ClientTransport::TlsStream* s = t.tls()) {
        net::async_compose<TeardownHandler, void(beast::error_code)>(detail::TlsTeardown{*s, role},
                                                                     handler, *s);
        return;
    }
    using beast::websocket::async_teardown;
    async_teardown(role, t.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace proxy
