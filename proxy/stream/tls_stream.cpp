#include "proxy/stream/tls_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace proxy {

// The library's transport for a session: the socket's descriptor read and written directly,
// never blocking, whatever mode the socket is in. MSG_NOSIGNAL since the process does not ignore
// SIGPIPE: a client gone while its records were being written is an error to report, not a
// signal that stops the bridge.
struct TlsSocketIo {
    static TlsStream& stream(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

    static int read(BIO* bio, char* out, int len) {
        TlsStream& s = stream(bio);
        BIO_clear_retry_flags(bio);
        ssize_t r = 0;
        do {
            r = ::recv(s.socket_.native_handle(), out, static_cast<std::size_t>(len), MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        if (r > 0) {
            s.drained_ = r < len;
            return static_cast<int>(r);
        }
        if (r == 0) {
            s.peerClosed_ = true;
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            s.drained_ = true;
            BIO_set_retry_read(bio);
        } else {
            s.lastErrno_ = errno;
        }
        return -1;
    }

    static int write(BIO* bio, const char* in, int len) {
        TlsStream& s = stream(bio);
        BIO_clear_retry_flags(bio);
        ssize_t r = 0;
        do {
            r = ::send(s.socket_.native_handle(), in, static_cast<std::size_t>(len),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (r < 0 && errno == EINTR);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
        } else {
            s.lastErrno_ = errno;
        }
        return -1;
    }

    static long control(BIO* bio, int command, long, void*) {
        switch (command) {
            case BIO_CTRL_FLUSH:
                return 1;  // nothing is held back: every write went to the socket
            case BIO_CTRL_EOF:
                // The library tells a connection ended without close_notify by this.
                return stream(bio).peerClosed_ ? 1 : 0;
            default:
                return 0;
        }
    }

    static BIO_METHOD* method() {
        static BIO_METHOD* const m = [] {
            BIO_METHOD* made =
                BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bridge client socket");
            BIO_meth_set_read(made, read);
            BIO_meth_set_write(made, write);
            BIO_meth_set_ctrl(made, control);
            return made;
        }();
        return m;
    }
};

TlsStream::TlsStream(Socket socket, ssl_ctx_st* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    BIO* bio = ssl_ != nullptr ? BIO_new(TlsSocketIo::method()) : nullptr;
    if (bio == nullptr) {
        // Out of memory: every operation fails, and the connection is closed as any other.
        SSL_free(ssl_);
        ssl_ = nullptr;
        ERR_clear_error();
        return;
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);  // one reference, given to the session
    // The record buffers go back while empty, which is all the time an idle connection is idle;
    // a write completes at each record; a write retried after the socket was full may come from
    // the gathering memory of another moment.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                           SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A read takes all the socket has, up to the record buffer, instead of a record's header and
    // then its body: one system call for a message, not two. What it takes beyond the record is
    // kept with the library's session (and moves with it).
    SSL_set_read_ahead(ssl_, 1);
}

TlsStream::TlsStream(Socket socket, ssl_st* session) : socket_(std::move(socket)), ssl_(session) {
    if (ssl_ != nullptr) BIO_set_data(SSL_get_rbio(ssl_), this);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void freeTlsSession(ssl_st* session) { SSL_free(session); }

net::mutable_buffer TlsStream::gatherScratch() {
    thread_local std::array<unsigned char, RECORD_BYTES> scratch;
    return net::buffer(scratch);
}

void TlsStream::startHandshake(net::ssl::stream_base::handshake_type role) {
    if (ssl_ == nullptr) return;
    if (role == net::ssl::stream_base::server) {
        SSL_set_accept_state(ssl_);
    } else {
        SSL_set_connect_state(ssl_);
    }
}

namespace {

// Each call's errors are read from the thread's queue, which every session of the loop shares:
// it starts empty, and nothing of one call is left for another session's.
void clearErrors() { ERR_clear_error(); }

int clampedLength(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

}  // namespace

TlsStream::Want TlsStream::failed(int result, beast::error_code& ec) {
    const int kind = SSL_get_error(ssl_, result);
    if (kind == SSL_ERROR_WANT_READ) return Want::Readable;
    if (kind == SSL_ERROR_WANT_WRITE) return Want::Writable;
    const unsigned long code = ERR_get_error();
    if (kind == SSL_ERROR_ZERO_RETURN) {
        ec = net::error::eof;
    } else if (code != 0 && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = net::ssl::error::stream_truncated;
    } else if (code != 0) {
        ec = beast::error_code(static_cast<int>(code), net::error::get_ssl_category());
    } else if (lastErrno_ != 0) {
        ec = beast::error_code(lastErrno_, boost::system::system_category());
    } else {
        // A system call failing with no reason, as the library says of a connection ended early.
        ec = net::ssl::error::stream_truncated;
    }
    clearErrors();
    return Want::Nothing;
}

TlsStream::Want TlsStream::tryHandshake(beast::error_code& ec) {
    if (ssl_ == nullptr) {
        ec = net::error::no_memory;
        return Want::Nothing;
    }
    clearErrors();
    lastErrno_ = 0;
    const int r = SSL_do_handshake(ssl_);
    return r == 1 ? Want::Nothing : failed(r, ec);
}

TlsStream::Want TlsStream::tryShutdown(beast::error_code& ec) {
    if (ssl_ == nullptr) {
        ec = net::error::no_memory;
        return Want::Nothing;
    }
    clearErrors();
    lastErrno_ = 0;
    // 0: close_notify has gone and the peer's has not come, which is as far as this goes.
    const int r = SSL_shutdown(ssl_);
    return r >= 0 ? Want::Nothing : failed(r, ec);
}

TlsStream::Want TlsStream::tryRead(net::mutable_buffer buffer, beast::error_code& ec,
                                   std::size_t& n) {
    if (ssl_ == nullptr) {
        ec = net::error::no_memory;
        return Want::Nothing;
    }
    // The socket's last read left it empty and the library holds nothing: reading now would
    // only be told to wait.
    if (drained_ && SSL_has_pending(ssl_) == 0) return Want::Readable;
    clearErrors();
    lastErrno_ = 0;
    auto* out = static_cast<char*>(buffer.data());
    int r = SSL_read(ssl_, out, clampedLength(buffer.size()));
    if (r <= 0) return failed(r, ec);
    n = static_cast<std::size_t>(r);
    bytesRead_ += n;
    // What the library already holds (the rest of a record, or records read ahead) is taken now,
    // without another system call.
    while (n < buffer.size() && SSL_has_pending(ssl_) == 1) {
        r = SSL_read(ssl_, out + n, clampedLength(buffer.size() - n));
        if (r <= 0) {
            // Reported by the next read, which meets the same state.
            clearErrors();
            break;
        }
        n += static_cast<std::size_t>(r);
        bytesRead_ += static_cast<std::size_t>(r);
    }
    return Want::Nothing;
}

TlsStream::Want TlsStream::tryWrite(net::const_buffer buffer, beast::error_code& ec,
                                    std::size_t& n) {
    if (ssl_ == nullptr) {
        ec = net::error::no_memory;
        return Want::Nothing;
    }
    const auto* in = static_cast<const char*>(buffer.data());
    std::size_t total = 0;
    while (total < buffer.size()) {
        clearErrors();
        lastErrno_ = 0;
        const int r = SSL_write(ssl_, in + total, clampedLength(buffer.size() - total));
        if (r > 0) {
            total += static_cast<std::size_t>(r);
            continue;
        }
        if (total == 0) return failed(r, ec);
        // The records that went out are reported; a record still waiting, or a failure, is met
        // again by the next attempt, which starts behind them.
        beast::error_code later;
        failed(r, later);
        break;
    }
    n = total;
    return Want::Nothing;
}

}  // namespace proxy
