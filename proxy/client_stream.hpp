// The layer under the client's WebSocket stream. Beast adds a Server header to its 101 answer
// after any decorator has run; the bridge's answer carries only Upgrade, Connection and
// Sec-WebSocket-Accept. So until the first HTTP head has gone through, writes are gathered here
// and the head goes out without its Server lines; after that every call passes straight through.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace proxy {

namespace net = boost::asio;
namespace beast = boost::beast;

// Removes the header lines named "Server" from the HTTP head that ends at `headEnd` (the offset
// of its blank line's "\r\n\r\n"); the status line and everything behind the head stay.
inline void stripServerHeaders(std::string& text, std::size_t headEnd) {
    std::size_t lineStart = text.find("\r\n");  // behind the status line
    while (lineStart != std::string::npos && lineStart < headEnd) {
        const std::size_t start = lineStart + 2;
        const std::size_t lineEnd = text.find("\r\n", start);
        const std::string_view line(text.data() + start, lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            beast::iequals(line.substr(0, colon), std::string_view("server"))) {
            text.erase(start, lineEnd + 2 - start);
            headEnd -= lineEnd + 2 - start;
            continue;  // the next line now starts where this one did
        }
        lineStart = lineEnd;
    }
}

template <class NextLayer>
class ClientStream {
public:
    using executor_type = typename NextLayer::executor_type;
    using next_layer_type = NextLayer;

    template <class... Args>
    explicit ClientStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return next_.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return net::async_initiate<WriteToken, void(beast::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                if (!inHead_) {
                    next_.async_write_some(b, std::move(handler));
                    return;
                }
                net::async_compose<decltype(handler), void(beast::error_code, std::size_t)>(
                    HeadWrite{this, gather(b)}, handler, next_);
            },
            token, buffers);
    }

private:
    // Appends `b` to the head gathered so far; true once the head is complete (and stripped).
    template <class ConstBufferSequence>
    std::pair<std::size_t, bool> gather(const ConstBufferSequence& b) {
        const std::size_t n = net::buffer_size(b);
        const std::size_t old = head_.size();
        head_.resize(old + n);
        net::buffer_copy(net::buffer(head_.data() + old, n), b);
        const std::size_t end = head_.find("\r\n\r\n");
        if (end == std::string::npos) return {n, false};
        stripServerHeaders(head_, end);
        inHead_ = false;
        return {n, true};
    }

    // Reports the caller's bytes as written: at once while the head is incomplete, after the
    // stripped head has gone out once it is.
    struct HeadWrite {
        ClientStream* stream;
        std::pair<std::size_t, bool> gathered;
        bool started = false;

        template <class Self>
        void operator()(Self& self, beast::error_code ec = {}, std::size_t = 0) {
            if (!started) {
                started = true;
                if (!gathered.second) {
                    net::post(stream->get_executor(), std::move(self));
                    return;
                }
                net::async_write(stream->next_, net::buffer(stream->head_), std::move(self));
                return;
            }
            if (gathered.second) stream->head_ = std::string();
            self.complete(ec, ec ? 0 : gathered.first);
        }
    };

    NextLayer next_;
    std::string head_;
    bool inHead_ = true;
};

template <class NextLayer>
void teardown(beast::role_type role, ClientStream<NextLayer>& s, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(beast::role_type role, ClientStream<NextLayer>& s, TeardownHandler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace proxy
