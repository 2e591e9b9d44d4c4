// A client's connection as its tasks read and write it: the TCP socket itself, or a TLS stream
// over that socket when the bridge serves wss://. Which one is fixed when the client is made;
// the upgrade, the hand-made framing and the checks above are the same for both, and the plain
// path pays one branch per operation for the choice.
#pragma once

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace loadgen {

namespace net = boost::asio;

class ClientTransport {
public:
    using Socket = net::ip::tcp::socket;
    using TlsStream = net::ssl::stream<Socket>;
    using executor_type = Socket::executor_type;

    explicit ClientTransport(net::io_context& ioc) : plain_(ioc) {}
    ClientTransport(net::io_context& ioc, net::ssl::context& tls)
        : plain_(ioc), tls_(std::make_unique<TlsStream>(ioc, tls)) {}

    executor_type get_executor() noexcept { return plain_.get_executor(); }
    // The TCP connection underneath: connect, socket options, shutdown and close go to it.
    Socket& socket() noexcept { return tls_ ? tls_->next_layer() : plain_; }
    // Null on a plain connection.
    TlsStream* tls() noexcept { return tls_.get(); }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return net::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& b) {
                if (tls_) {
                    tls_->async_read_some(b, std::move(handler));
                } else {
                    plain_.async_read_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return net::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                if (tls_) {
                    tls_->async_write_some(b, std::move(handler));
                } else {
                    plain_.async_write_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

    // How many bytes of the stream have arrived unread, found without waiting. On a plain socket
    // that is the kernel's count. Under TLS the kernel's count includes records with no data in
    // them, TLS 1.3's session tickets above all, so one non-blocking read decrypts what is there
    // instead; it consumes what it reads, so the connection is only to be closed after it.
    std::size_t arrivedUnread(boost::system::error_code& ec) {
        if (!tls_) return plain_.available(ec);
        tls_->next_layer().non_blocking(true, ec);
        if (ec) return 0;
        std::array<unsigned char, 4096> probe;
        const std::size_t n = tls_->read_some(net::buffer(probe), ec);
        if (ec == net::error::would_block) ec = {};
        return n;
    }

private:
    Socket plain_;  // the connection when plain; only its executor is used under TLS
    std::unique_ptr<TlsStream> tls_;
};

}  // namespace loadgen
