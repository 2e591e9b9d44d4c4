// The bridge's TLS stream over a client's TCP socket. The library's session reads and writes the
// socket's descriptor itself, without blocking, and the stream waits for the socket to become
// readable or writable whenever the library asks for it. So there is no buffer of ciphertext
// between the two: an idle connection holds only the library's session state, whose record
// buffers are let go while empty. Reads decrypt straight into the caller's buffer.
//
// One read and one write may be outstanding at once, on the loop that owns the socket; either may
// wait for the socket in either direction. Closing the socket completes whatever waits with
// operation_aborted, and each operation honours its own cancellation slot.
//
// Errors as callers of a TLS stream expect them: the peer's close_notify is eof, a connection
// ended without one is ssl::error::stream_truncated, a protocol failure is the library's code in
// the ssl category, and a failing socket its system error.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "proxy/net_names.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace proxy {

// Frees a library session that no stream took.
void freeTlsSession(ssl_st* session);

class TlsStream {
public:
    using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
    using executor_type = Socket::executor_type;
    using next_layer_type = Socket;
    using lowest_layer_type = Socket;

    // What the library needs before an attempt can go on.
    enum class Want { Nothing, Readable, Writable };

    // A session of `context`, which must outlive the stream (the connection keeps its owner).
    TlsStream(Socket socket, ssl_ctx_st* context);
    // The library's session `session`, established, given up by the stream of another loop
    // (releaseSession()) together with its socket: its connection goes on here.
    TlsStream(Socket socket, ssl_st* session);
    ~TlsStream();
    // The library's session refers to this object.
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    Socket& next_layer() noexcept { return socket_; }
    const Socket& next_layer() const noexcept { return socket_; }
    Socket& lowest_layer() noexcept { return socket_; }
    ssl_st* native_handle() noexcept { return ssl_; }
    // Gives the library's session up, to a stream on another loop: from here on every operation
    // of this one fails without touching the socket. Only with nothing in flight.
    ssl_st* releaseSession() noexcept { return std::exchange(ssl_, nullptr); }
    // Bytes the caller has been given so far; counted as they leave the library, before the
    // operation that read them completes.
    std::uint64_t bytesRead() const noexcept { return bytesRead_; }

    // The handshake in `role`: the bridge is the server, a test's peer may be the client.
    template <class HandshakeToken>
    auto async_handshake(net::ssl::stream_base::handshake_type role, HandshakeToken&& token) {
        startHandshake(role);
        return net::async_compose<HandshakeToken, void(beast::error_code)>(
            Attempt<HandshakeStep>{*this, {}}, token, socket_);
    }

    // Sends close_notify and completes once it has gone; the peer's own is not waited for.
    template <class ShutdownToken>
    auto async_shutdown(ShutdownToken&& token) {
        return net::async_compose<ShutdownToken, void(beast::error_code)>(
            Attempt<ShutdownStep>{*this, {}}, token, socket_);
    }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return net::async_compose<ReadToken, void(beast::error_code, std::size_t)>(
            Attempt<ReadStep>{*this, {firstBuffer(buffers)}}, token, socket_);
    }

    // Several small pieces (a frame's header and its payload) leave as one record.
    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return net::async_compose<WriteToken, void(beast::error_code, std::size_t)>(
            Attempt<WriteStep<ConstBufferSequence>>{*this, {buffers}}, token, socket_);
    }

    void handshake(net::ssl::stream_base::handshake_type role, beast::error_code& ec) {
        startHandshake(role);
        HandshakeStep step;
        waitThrough(step, ec);
    }
    void shutdown(beast::error_code& ec) {
        ShutdownStep step;
        waitThrough(step, ec);
    }
    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
        ReadStep step{firstBuffer(buffers)};
        return waitThrough(step, ec);
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
        WriteStep<ConstBufferSequence> step{buffers};
        return waitThrough(step, ec);
    }

    // One attempt each, without waiting: what the library needs to go on, else done with `ec`
    // and the bytes moved.
    Want tryHandshake(beast::error_code& ec);
    Want tryShutdown(beast::error_code& ec);
    Want tryRead(net::mutable_buffer buffer, beast::error_code& ec, std::size_t& n);
    // Writes `buffer` record by record for as long as the socket takes them. A record the socket
    // did not take whole is finished by the next attempt, which must start at the same byte and
    // be no shorter: that is the bytes the caller has not seen taken, presented again.
    Want tryWrite(net::const_buffer buffer, beast::error_code& ec, std::size_t& n);

    // The most a record carries.
    static constexpr std::size_t RECORD_BYTES = 16384;

private:
    // What one attempt of each operation does, for Attempt and waitThrough.
    struct HandshakeStep {
        std::size_t operator()(TlsStream& s, Want& want, beast::error_code& ec) {
            want = s.tryHandshake(ec);
            return 0;
        }
    };
    struct ShutdownStep {
        std::size_t operator()(TlsStream& s, Want& want, beast::error_code& ec) {
            want = s.tryShutdown(ec);
            return 0;
        }
    };
    struct ReadStep {
        net::mutable_buffer buffer;
        std::size_t operator()(TlsStream& s, Want& want, beast::error_code& ec) {
            std::size_t n = 0;
            want = buffer.size() == 0 ? Want::Nothing : s.tryRead(buffer, ec, n);
            return n;
        }
    };
    template <class ConstBufferSequence>
    struct WriteStep {
        ConstBufferSequence buffers;
        std::size_t operator()(TlsStream& s, Want& want, beast::error_code& ec) {
            std::size_t n = 0;
            const net::const_buffer one = recordSource(buffers);
            want = one.size() == 0 ? Want::Nothing : s.tryWrite(one, ec, n);
            return n;
        }
    };

    // An operation: an attempt, and while the library needs the socket, a wait for it and
    // another attempt. One that completes at once completes through the executor, as the socket's
    // own operations do.
    template <class Step>
    struct Attempt {
        TlsStream& stream;
        Step step;
        bool waited = false;
        bool done = false;

        template <class Self>
        void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
            if (done) {
                complete(self, ec, n);
                return;
            }
            if (waited && ec) {
                complete(self, ec, 0);
                return;
            }
            // Closed or released while this wait's end waited to run: the descriptor is no
            // longer this stream's to read or write.
            if (waited && !stream.socket_.is_open()) {
                complete(self, net::error::operation_aborted, 0);
                return;
            }
            if (waited) stream.drained_ = false;  // readable (or writable) now
            Want want = Want::Nothing;
            n = step(stream, want, ec);
            if (want != Want::Nothing) {
                waited = true;
                stream.socket_.async_wait(
                    want == Want::Readable ? Socket::wait_read : Socket::wait_write,
                    std::move(self));
                return;
            }
            if (!waited) {
                done = true;
                net::post(stream.get_executor(), beast::bind_front_handler(std::move(self), ec, n));
                return;
            }
            complete(self, ec, n);
        }

        template <class Self>
        static void complete(Self& self, const beast::error_code& ec, std::size_t n) {
            if constexpr (requires { self.complete(ec, n); }) {
                self.complete(ec, n);
            } else {
                self.complete(ec);
            }
        }
    };

    // The synchronous form of an operation: blocking waits for the socket between attempts, or
    // would_block at once on a socket made non-blocking, as the socket's own operations do.
    template <class Step>
    std::size_t waitThrough(Step& step, beast::error_code& ec) {
        while (true) {
            drained_ = false;  // each attempt here reads the socket, after a wait or none
            Want want = Want::Nothing;
            ec = {};
            const std::size_t n = step(*this, want, ec);
            if (want == Want::Nothing) return n;
            if (socket_.non_blocking()) {
                ec = net::error::would_block;
                return 0;
            }
            socket_.wait(want == Want::Readable ? Socket::wait_read : Socket::wait_write, ec);
            if (ec) return 0;
        }
    }

    template <class MutableBufferSequence>
    static net::mutable_buffer firstBuffer(const MutableBufferSequence& buffers) {
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it) {
            const net::mutable_buffer b(*it);
            if (b.size() > 0) return b;
        }
        return {};
    }

    // The bytes the next record (or records) are made of: the first piece itself when it is
    // alone or fills a record, else the pieces gathered, up to a record's worth. Decided by the
    // bytes alone, so that an attempt again over the same bytes writes the same.
    template <class ConstBufferSequence>
    static net::const_buffer recordSource(const ConstBufferSequence& buffers) {
        auto it = net::buffer_sequence_begin(buffers);
        const auto end = net::buffer_sequence_end(buffers);
        while (it != end && net::const_buffer(*it).size() == 0) ++it;
        if (it == end) return {};
        const net::const_buffer first(*it);
        auto next = it;
        ++next;
        while (next != end && net::const_buffer(*next).size() == 0) ++next;
        if (next == end || first.size() >= RECORD_BYTES) return first;
        const net::mutable_buffer scratch = gatherScratch();
        const std::size_t n = net::buffer_copy(scratch, buffers);
        return {scratch.data(), n};
    }

    // A record's worth of memory for this thread's gathering: the library copies what it is
    // given into its record before the write returns, so nothing of it is needed afterwards.
    static net::mutable_buffer gatherScratch();

    void startHandshake(net::ssl::stream_base::handshake_type role);
    // The outcome of a library call that returned `result` <= 0.
    Want failed(int result, beast::error_code& ec);

    friend struct TlsSocketIo;

    Socket socket_;
    ssl_st* ssl_ = nullptr;
    std::uint64_t bytesRead_ = 0;
    int lastErrno_ = 0;       // the socket's last failure, as the library's transport saw it
    bool peerClosed_ = false;  // a read found the connection ended
    // The socket's last read took less than asked (or nothing): it is empty until it is readable
    // again, so the next read waits at once.
    bool drained_ = false;
};

}  // namespace proxy
