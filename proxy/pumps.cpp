#include "proxy/pumps.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <memory>

#include "Nimbrel/transform/transform.hpp"
#include "proxy/log.hpp"

namespace proxy {
namespace {

using namespace net::experimental::awaitable_operators;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// A flat buffer grown by one large message is not kept for the session's idle time.
constexpr std::size_t KEEP_READ_BUFFER = 64 * 1024;

// True when the stop step has signalled this pump, which then logs its stop line.
bool stopSignalled(BoundedQueue<bool>& stopCh, const char* line) {
    bool value = false;
    switch (stopCh.poll(value)) {
        case PollResult::Nothing:
            return false;
        case PollResult::Value:
            LOG(line, true);
            return true;
        case PollResult::ClosedAndEmpty:
            LOG(line, false);
            return true;
    }
    return false;
}

constexpr const char* WS_STOP_LINE = "wsProxy recv stop singal, exit. channel closed: ";
constexpr const char* TCP_STOP_LINE = "tcpProxy recv stop singal, exit. channel closed: ";

transform::ByteView bytesOf(const beast::flat_buffer& b) {
    const auto data = b.cdata();
    return {static_cast<const std::uint8_t*>(data.data()), data.size()};
}

}  // namespace

net::awaitable<void> wsProxy(Session& s) {
    beast::flat_buffer buffer;
    while (!stopSignalled(s.wsStopCh, WS_STOP_LINE)) {
        auto [ec, n] = co_await s.ws.async_read(buffer, use_tuple);
        if (ec) {
            if (stopSignalled(s.wsStopCh, WS_STOP_LINE)) break;
            if (ec == websocket::error::closed) {
                LOG("Websocket closed");
                s.end(EndCause::ClientClosed);
            } else {
                LOG(ec.message());
                s.end(ec == websocket::error::message_too_big ? EndCause::ClientTooBig
                                                              : EndCause::ClientClosed);
            }
            break;
        }
        auto [packet, err] = transform::Transform(bytesOf(buffer), transform::ProtobufToRawBuf);
        buffer.consume(buffer.size());
        if (buffer.capacity() > KEEP_READ_BUFFER) buffer = beast::flat_buffer();
        if (err) {
            LOG(err.text);
            s.end(EndCause::ClientRefused);
            break;
        }
        if (!co_await s.wsCh.send(std::move(packet))) {
            stopSignalled(s.wsStopCh, WS_STOP_LINE);
            break;
        }
    }
    s.wsCh.close();
}

net::awaitable<void> tcpProxy(Session& s) {
    auto buffer = std::make_unique<std::array<std::uint8_t, BUFFER_SIZE>>();
    transform::FrameReassembler frames;
    net::steady_timer deadline(s.tcp.get_executor());
    bool ended = false;
    while (!ended && !stopSignalled(s.tcpStopCh, TCP_STOP_LINE)) {
        deadline.expires_after(TIME_OUT);
        auto result = co_await (s.tcp.async_read_some(net::buffer(*buffer), use_tuple) ||
                                deadline.async_wait(use_tuple));
        if (result.index() == 1) continue;  // the deadline passed: next pass
        auto [ec, n] = std::get<0>(result);
        // The session's end shuts the socket down under this read, which may then report end of
        // stream as well as an abort: a stop signal decides which it was.
        if (ec && stopSignalled(s.tcpStopCh, TCP_STOP_LINE)) break;
        if (ec == net::error::eof) {
            LOG("the game server ended its stream");
            s.end(EndCause::ServerEnded);
            break;
        }
        if (ec) {
            LOG(ec.message());
            s.end(EndCause::ServerFailed);
            break;
        }
        transform::ByteView input(buffer->data(), n);
        while (true) {
            auto [frame, framingErr] = frames.next(input);
            if (framingErr) {
                LOG(framingErr.text);
                s.end(EndCause::ServerFailed);
                ended = true;
                break;
            }
            if (frame.empty()) break;
            auto [envelope, err] = transform::Transform(frame, transform::RawBufToProtobuf);
            if (err) {
                LOG(err.text);
                s.end(EndCause::ServerFailed);
                ended = true;
                break;
            }
            if (!co_await s.tcpCh.send(std::move(envelope))) {
                stopSignalled(s.tcpStopCh, TCP_STOP_LINE);
                ended = true;
                break;
            }
        }
    }
    s.tcpCh.close();
}

}  // namespace proxy
