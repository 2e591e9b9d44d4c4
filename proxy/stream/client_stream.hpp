// The layer under the client's WebSocket stream. Beast adds a Server header to its 101 answer
// after any decorator has run; the bridge's answer carries only Upgrade, Connection and
// Sec-WebSocket-Accept. So until the first HTTP head has gone through, writes are gathered here
// and the head goes out without its Server lines. After that every write goes to the corked
// ClientOutput: synchronous writes only queue their bytes (the session frames a burst of
// envelopes that way and they leave in one system call), asynchronous ones complete once their
// bytes have gone out, and the teardown waits for what is queued.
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
#include <boost/throw_exception.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/net_names.hpp"
#include "proxy/stream/client_output.hpp"

namespace proxy {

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

    using Output = ClientOutput<NextLayer>;

    template <class... Args>
    explicit ClientStream(Args&&... args)
        : next_(std::forward<Args>(args)...), output_(next_) {
        // What was read before this layer (the upgrade request) was all used.
        if constexpr (requires { next_.bytesRead(); }) framed_ = next_.bytesRead();
    }
    // The output refers to next_, so the layer stays where it was made.
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }
    Output& output() noexcept { return output_; }
    const Output& output() const noexcept { return output_; }

    // The WebSocket layer reads the socket only when the bytes it holds make no whole frame, so
    // a read going out means every whole message received so far has been handed out.
    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        readPending_ = true;
        return next_.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    // A message or control frame of `payload` bytes handed out by the layer above, counted as
    // the shortest frame that carries it from a client (masked). The count is never more than
    // the frames had: a client may have sent a message in several frames, or longer headers.
    void countFrame(std::uint64_t payload) {
        framed_ += payload + 2 + 4 + (payload >= 126 ? 2 : 0) + (payload >= 65536 ? 6 : 0);
    }
    // Every byte read from the connection is part of a frame the layer above has handed out:
    // it holds nothing of the client's, and the connection could go on under another one. Only
    // when the next layer counts what it reads.
    bool holdsNothingRead() const {
        if constexpr (requires { next_.bytesRead(); }) {
            return framed_ >= next_.bytesRead();
        } else {
            return false;
        }
    }

    // The connection's WebSocket handshake was made on another layer: what the layer above
    // writes of its own handshake goes nowhere, and afterwards its frames go to the output.
    void discardHandshake() { discardHead_ = true; }
    void handshakeDiscarded() {
        discardHead_ = false;
        inHead_ = false;
    }

    // The next close frame the WebSocket layer writes goes out with `code` and no reason in place
    // of its own: the layer echoes a client's close code that it takes for valid, and the bridge
    // answers some of those as a protocol error.
    void answerNextCloseWith(std::uint16_t code) { closeAnswer_ = code; }

    // The longest a closing connection waits for the client to close its side.
    void teardownLimit(std::chrono::steady_clock::duration limit) { teardownLimit_ = limit; }
    std::chrono::steady_clock::duration teardownLimit() const { return teardownLimit_; }

    // True from a read going out until the reader clears it on taking a message.
    bool readPending() const { return readPending_; }
    void messageTaken() { readPending_ = false; }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
        return next_.read_some(buffers, ec);
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        return next_.read_some(buffers);
    }

    // Queues the bytes; they go out at the end of this turn of the event loop.
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
        if (inHead_) {
            if (discardHead_) return net::buffer_size(buffers);
            ec = net::error::operation_not_supported;
            return 0;
        }
        return append(buffers, ec);
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        beast::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) boost::throw_exception(beast::system_error(ec));
        return n;
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return net::async_initiate<WriteToken, void(beast::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& b) {
                using Handler = decltype(handler);
                if (!inHead_) {
                    beast::error_code ec;
                    const std::size_t n = append(b, ec);
                    net::async_compose<Handler, void(beast::error_code, std::size_t)>(
                        OutputWrite{&output_, output_.appended(), n, ec}, handler, next_);
                    return;
                }
                net::async_compose<Handler, void(beast::error_code, std::size_t)>(
                    HeadWrite{this, gather(b)}, handler, next_);
            },
            token, buffers);
    }

    // Completes once every byte queued so far has gone out, or the output has failed.
    template <class DrainToken>
    auto async_drain(DrainToken&& token) {
        return net::async_initiate<DrainToken, void(beast::error_code)>(
            [this](auto handler) {
                net::async_compose<decltype(handler), void(beast::error_code)>(
                    Drain{&output_, output_.appended()}, handler, next_);
            },
            token);
    }

private:
    // Completes a write once its bytes, queued at initiation, have gone out.
    // The composed operations below refer to the output by pointer: the operation that waits for
    // them keeps the output's owner alive.
    struct OutputWrite {
        Output* output;
        std::uint64_t end;  // the output's byte count once these bytes are written
        std::size_t size;
        beast::error_code appendError;
        bool started = false;

        template <class Self>
        void operator()(Self& self, beast::error_code = {}) {
            if (!started) {
                started = true;
                if (appendError) {
                    net::post(output->executor(), std::move(self));
                    return;
                }
            } else if (appendError) {
                self.complete(appendError, 0);
                return;
            }
            if (output->written() >= end) {
                self.complete({}, size);
                return;
            }
            if (output->failed()) {
                self.complete(output->failed(), 0);
                return;
            }
            output->onProgress(std::move(self));
        }
    };

    struct Drain {
        Output* output;
        std::uint64_t end;
        bool started = false;

        template <class Self>
        void operator()(Self& self, beast::error_code = {}) {
            const bool done = output->written() >= end || output->failed();
            if (done && !started) {
                started = true;
                net::post(output->executor(), std::move(self));
                return;
            }
            started = true;
            if (done) {
                self.complete(output->written() >= end ? beast::error_code{} : output->failed());
                return;
            }
            output->onProgress(std::move(self));
        }
    };

    // Queues `b` on the output, or the close frame answerNextCloseWith() asked for in place of
    // the layer's own (a server's frames are unmasked: opcode byte 0x88, then the length).
    template <class ConstBufferSequence>
    std::size_t append(const ConstBufferSequence& b, beast::error_code& ec) {
        std::uint8_t first = 0;
        if (closeAnswer_ == 0 || net::buffer_copy(net::buffer(&first, 1), b) == 0 ||
            first != 0x88) {
            return output_.append(b, ec);
        }
        const std::uint8_t frame[4] = {0x88, 2, static_cast<std::uint8_t>(closeAnswer_ >> 8),
                                       static_cast<std::uint8_t>(closeAnswer_ & 0xff)};
        closeAnswer_ = 0;
        output_.append(net::buffer(frame), ec);
        return ec ? 0 : net::buffer_size(b);
    }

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
    Output output_;
    std::chrono::steady_clock::duration teardownLimit_ = std::chrono::seconds(1);
    bool readPending_ = false;
    std::uint16_t closeAnswer_ = 0;  // 0: the layer's close frames go out as it wrote them
    std::string head_;
    bool inHead_ = true;
    bool discardHead_ = false;
    std::uint64_t framed_ = 0;  // see countFrame()
};

template <class NextLayer>
void teardown(beast::role_type role, ClientStream<NextLayer>& s, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

// What is queued for the client (the close frame last) goes out before the connection is shut.
// The shutdown then waits for the client to close its side, but no longer than the teardown
// limit: a client that never does (after a refused frame, say) must not hold its session open.
template <class NextLayer, class TeardownHandler>
void async_teardown(beast::role_type role, ClientStream<NextLayer>& s, TeardownHandler&& handler) {
    s.output().closeAfter(s.teardownLimit());
    s.async_drain([&s, role, h = std::forward<TeardownHandler>(handler)](
                      const beast::error_code&) mutable {
        using beast::websocket::async_teardown;
        async_teardown(role, s.next_layer(), std::move(h));
    });
}

}  // namespace proxy
