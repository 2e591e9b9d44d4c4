#include "proxy/pumps.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "Nimbrel/transform/transform.hpp"
#include "proxy/log.hpp"

namespace proxy {
namespace {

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

// Client pump. A pass: check for a stop signal, read one whole message frame by frame, translate
// it, queue the packet (waiting for room), next pass. Exactly one operation of the pump is in
// flight at any time until it ends, and each step runs from that operation's completion.
void wsPass(Session& s);

void wsEnd(Session& s) {
    s.wsCh.close();
    s.pumpEnded();
}

void wsQueue(Session& s) {
    switch (s.wsCh.offer(s.clientPump.packet)) {
        case Offer::Taken:
            wsPass(s);
            return;
        case Offer::Full:
            s.wsCh.whenRoom([&s] { wsQueue(s); });
            return;
        case Offer::Refused:
            s.clientPump.packet = transform::Bytes();
            stopSignalled(s.wsStopCh, WS_STOP_LINE);
            wsEnd(s);
            return;
    }
}

void wsReadSome(Session& s);

void wsOnRead(Session& s, const beast::error_code& ec, std::size_t n) {
    ClientPumpState& c = s.clientPump;
    c.used += n;
    s.ws.next_layer().messageTaken();
    if (!ec && !s.ws.is_message_done()) {
        wsReadSome(s);
        return;
    }
    if (ec) {
        if (stopSignalled(s.wsStopCh, WS_STOP_LINE)) {
            wsEnd(s);
            return;
        }
        if (ec == websocket::error::closed) {
            LOG("Websocket closed");
            s.end(EndCause::ClientClosed);
        } else {
            LOG(ec.message());
            s.end(ec == websocket::error::message_too_big ? EndCause::ClientTooBig
                                                          : EndCause::ClientClosed);
        }
        wsEnd(s);
        return;
    }
    auto [packet, err] = transform::Transform(transform::ByteView(c.message.data(), c.used),
                                              transform::ProtobufToRawBuf);
    if (c.message.size() > KEEP_READ_ROOM) transform::Bytes().swap(c.message);
    if (err) {
        LOG(err.text);
        s.end(EndCause::ClientRefused);
        wsEnd(s);
        return;
    }
    c.packet = std::move(packet);
    wsQueue(s);
}

void wsReadSome(Session& s) {
    ClientPumpState& c = s.clientPump;
    if (c.message.size() - c.used < MIN_READ_ROOM) {
        c.message.resize(std::max(FIRST_READ_ROOM, c.message.size() * 2));
    }
    s.ws.async_read_some(net::buffer(c.message.data() + c.used, c.message.size() - c.used),
                         [&s](const beast::error_code& ec, std::size_t n) { wsOnRead(s, ec, n); });
}

void wsPass(Session& s) {
    if (stopSignalled(s.wsStopCh, WS_STOP_LINE)) {
        wsEnd(s);
        return;
    }
    s.clientPump.used = 0;
    wsReadSome(s);
}

// Server pump. A pass: check for a stop signal, wait (at most TIME_OUT) until the game server has
// sent something, read it into the thread's buffer, queue an envelope for every frame it
// completes (waiting for room), next pass.
void tcpPass(Session& s);

void tcpEnd(Session& s) {
    s.serverPump.unsent = transform::Bytes();
    s.tcpCh.close();
    s.pumpEnded();
}

void tcpFail(Session& s, EndCause cause, const std::string& text) {
    LOG(text);
    s.end(cause);
    tcpEnd(s);
}

// Queues the envelopes of what the last read brought; returns to the next pass once it is used up.
void tcpDeliver(Session& s) {
    ServerPumpState& t = s.serverPump;
    while (true) {
        if (t.envelope) {
            switch (s.tcpCh.offer(*t.envelope)) {
                case Offer::Taken:
                    t.envelope.reset();
                    break;
                case Offer::Full:
                    // The thread's buffer is not this pump's to keep while it waits.
                    if (t.unsent.empty() && !t.input.empty()) {
                        t.unsent.assign(t.input.begin(), t.input.end());
                        t.input = transform::ByteView(t.unsent.data(), t.unsent.size());
                    }
                    s.tcpCh.whenRoom([&s] { tcpDeliver(s); });
                    return;
                case Offer::Refused:
                    t.envelope.reset();
                    stopSignalled(s.tcpStopCh, TCP_STOP_LINE);
                    tcpEnd(s);
                    return;
            }
        }
        auto [frame, framingErr] = t.frames.next(t.input);
        if (framingErr) {
            tcpFail(s, EndCause::ServerFailed, framingErr.text);
            return;
        }
        if (frame.empty()) break;
        auto [envelope, err] = transform::Transform(frame, transform::RawBufToProtobuf);
        if (err) {
            tcpFail(s, EndCause::ServerFailed, err.text);
            return;
        }
        t.envelope = std::move(envelope);
    }
    t.input = {};
    transform::Bytes().swap(t.unsent);
    tcpPass(s);
}

void tcpOnReadable(Session& s, const beast::error_code& waitEc) {
    // The session's end shuts the socket down under this wait or read, which may then report end
    // of stream as well as an abort: a stop signal decides which it was.
    if (waitEc && stopSignalled(s.tcpStopCh, TCP_STOP_LINE)) {
        tcpEnd(s);
        return;
    }
    if (waitEc == net::error::operation_aborted) {  // TIME_OUT passed: next pass
        tcpPass(s);
        return;
    }
    beast::error_code ec = waitEc;
    std::size_t n = 0;
    if (!ec) n = s.tcp.read_some(net::buffer(serverReadBuffer), ec);  // does not block
    if (ec == net::error::would_block || ec == net::error::try_again) {
        tcpPass(s);
        return;
    }
    if (ec && stopSignalled(s.tcpStopCh, TCP_STOP_LINE)) {
        tcpEnd(s);
        return;
    }
    if (ec == net::error::eof) {
        tcpFail(s, EndCause::ServerEnded, "the game server ended its stream");
        return;
    }
    if (ec) {
        tcpFail(s, EndCause::ServerFailed, ec.message());
        return;
    }
    s.serverPump.input = transform::ByteView(serverReadBuffer.data(), n);
    tcpDeliver(s);
}

void tcpPass(Session& s) {
    if (stopSignalled(s.tcpStopCh, TCP_STOP_LINE)) {
        tcpEnd(s);
        return;
    }
    s.tcp.async_wait(Socket::wait_read,
                     net::bind_cancellation_slot(
                         s.readDeadline.slot(),
                         [&s](const beast::error_code& ec) { tcpOnReadable(s, ec); }));
}

}  // namespace

void startWsProxy(Session& s) { wsPass(s); }

void startTcpProxy(Session& s) { tcpPass(s); }

}  // namespace proxy
