#include "proxy/pumps.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include "Nimbrel/transform/transform.hpp"
#include "proxy/log.hpp"

namespace proxy {
namespace {

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// A client message is read into room that grows with it; room grown by one large message is not
// kept for the session's idle time.
constexpr std::size_t FIRST_READ_ROOM = 128;
constexpr std::size_t MIN_READ_ROOM = 64;
constexpr std::size_t KEEP_READ_ROOM = 1024;

// The server pump's reads land here; a pump takes out every frame before it next waits.
thread_local std::array<std::uint8_t, BUFFER_SIZE> serverReadBuffer;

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

}  // namespace

net::awaitable<void> wsProxy(Session& s) {
    transform::Bytes message;  // one client message, read frame by frame
    while (!stopSignalled(s.wsStopCh, WS_STOP_LINE)) {
        std::size_t used = 0;
        beast::error_code ec;
        do {
            if (message.size() - used < MIN_READ_ROOM) {
                message.resize(std::max(FIRST_READ_ROOM, message.size() * 2));
            }
            auto [readEc, n] = co_await s.ws.async_read_some(
                net::buffer(message.data() + used, message.size() - used), use_tuple);
            used += n;
            ec = readEc;
        } while (!ec && !s.ws.is_message_done());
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
        auto [packet, err] =
            transform::Transform(transform::ByteView(message.data(), used), transform::ProtobufToRawBuf);
        if (message.size() > KEEP_READ_ROOM) transform::Bytes().swap(message);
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
    transform::FrameReassembler frames;
    // The rest of a read while the pump waits for room in tcpCh: the thread's buffer is not the
    // pump's to keep across a wait.
    transform::Bytes unsent;
    bool ended = false;
    while (!ended && !stopSignalled(s.tcpStopCh, TCP_STOP_LINE)) {
        auto [waitEc] = co_await s.tcp.async_wait(
            tcp::socket::wait_read, net::bind_cancellation_slot(s.readDeadline->slot(), use_tuple));
        // The session's end shuts the socket down under this wait or read, which may then report
        // end of stream as well as an abort: a stop signal decides which it was.
        if (waitEc && stopSignalled(s.tcpStopCh, TCP_STOP_LINE)) break;
        if (waitEc == net::error::operation_aborted) continue;  // TIME_OUT passed: next pass
        beast::error_code ec = waitEc;
        std::size_t n = 0;
        if (!ec) n = s.tcp.read_some(net::buffer(serverReadBuffer), ec);
        if (ec == net::error::would_block || ec == net::error::try_again) continue;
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
        transform::ByteView input(serverReadBuffer.data(), n);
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
            if (s.tcpCh.full() && unsent.empty() && !input.empty()) {
                unsent.assign(input.begin(), input.end());
                input = transform::ByteView(unsent.data(), unsent.size());
            }
            if (!co_await s.tcpCh.send(std::move(envelope))) {
                stopSignalled(s.tcpStopCh, TCP_STOP_LINE);
                ended = true;
                break;
            }
        }
        transform::Bytes().swap(unsent);
    }
    s.tcpCh.close();
}

}  // namespace proxy
