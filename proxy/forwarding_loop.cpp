#include "proxy/forwarding_loop.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "proxy/log.hpp"
#include "proxy/session.hpp"

namespace proxy {
namespace {

// What the client is told: the cause's own code; 1011 for a cause whose client no longer stands,
// which never comes here.
websocket::close_code closeCodeFor(EndCause cause) {
    const std::uint16_t code = factsOf(cause).close;
    return static_cast<websocket::close_code>(code != 0 ? code : 1011);
}

}  // namespace

bool ForwardingLoop::burstReady() const {
    const BoundedQueue& q = s_.wsCh;
    if (q.empty()) return false;
    return s_.stopping() || q.size() >= MAX_GATHER || s_.ws.next_layer().readPending() ||
           s_.wsProxy.waitingForRoom();
}

// Every packet of the burst goes out in one write: they are laid end to end in a buffer of the
// thread's, and only what the socket does not take at once is copied for the session, to be
// written as the game server reads.
void ForwardingLoop::toServer() {
    if (writing_ || s_.serverDone()) return;
    while (burstReady()) {
        constexpr std::size_t KEEP_LAID = 256 * 1024;
        thread_local transform::Bytes laid;
        laid.clear();
        for (std::size_t i = 0; i < MAX_GATHER && !s_.wsCh.empty(); ++i) {
            const transform::Bytes packet = s_.wsCh.take();
            laid.insert(laid.end(), packet.begin(), packet.end());
        }
        if (s_.wsProxy.waitingForRoom()) s_.schedule(Session::WsRoom);
        beast::error_code ec;
        std::size_t n = s_.tcp.write_some(net::buffer(laid), ec);  // the socket does not block
        if (ec == net::error::would_block || ec == net::error::try_again) {
            ec = {};
            n = 0;
        }
        deliveredToServer_ += n;
        if (!ec && n < laid.size()) {
            rest_.assign(laid.begin() + static_cast<std::ptrdiff_t>(n), laid.end());
            writing_ = true;
            s_.stallWatch.begin();  // the game server's socket is full
            net::async_write(s_.tcp, net::buffer(rest_),
                             [keep = Keep(s_)](const beast::error_code& wec, std::size_t) {
                                 const Session::Turn turn(*keep);
                                 keep->forward.onServerWritten(wec);
                             });
        }
        if (laid.capacity() > KEEP_LAID) transform::Bytes().swap(laid);
        if (ec) {
            onServerWritten(ec);
            return;
        }
        if (writing_) return;
    }
    if (s_.stopping() && s_.wsCh.empty()) s_.serverDelivered();
}

void ForwardingLoop::onServerWritten(const beast::error_code& ec) {
    writing_ = false;
    if (!ec) deliveredToServer_ += rest_.size();
    transform::Bytes().swap(rest_);
    if (ec) {
        // After the stop a write cut off by the grace is no news.
        if (!s_.stopping()) SESSION_LOG_WARNING(s_.log, ec.message());
        s_.stop(EndCause::ServerWriteFailed);
        s_.closeServer();
        return;
    }
    if (s_.wsProxy.waitingForRoom()) s_.schedule(Session::WsRoom);
    toServer();
}

// Frames envelopes into the client's corked output while it holds less than its high-water mark;
// past that, waits for the client to take some. Once the session has stopped and tcpCh is empty,
// closes the WebSocket with the code of the session's end.
void ForwardingLoop::toClient() {
    if (!s_.clientStands() || closingClient_) return;
    auto& out = s_.ws.next_layer().output();
    beast::error_code ec;
    while (!s_.tcpCh.empty() && !ec) {
        // Not open: the WebSocket layer is failing the connection, and the client pump is about
        // to hear of it.
        if (!s_.ws.is_open()) return;
        if (out.backlog() >= out.HIGH_WATER) {
            waitForClient();
            break;
        }
        const transform::Bytes envelope = s_.tcpCh.take();
        s_.ws.write(net::buffer(envelope), ec);
    }
    if (!ec) ec = out.failed();
    if (ec) {
        if (!s_.stopping()) SESSION_LOG(s_.log, ec.message());
        s_.stop(EndCause::ClientWriteFailed);
        s_.closeClient();
        return;
    }
    if (s_.tcpProxy.waitingForRoom()) {
        s_.schedule(Session::TcpRoom);
        // It may wait for the output to shrink rather than for tcpCh.
        if (out.backlog() > 0) waitForClient();
    }
    if (!s_.stopping() || !s_.tcpCh.empty()) return;
    closingClient_ = true;
    s_.ws.async_close(closeCodeFor(s_.cause()),
                      [keep = Keep(s_)](const beast::error_code&) {
                          const Session::Turn turn(*keep);
                          keep->closeClient();
                      });
}

void ForwardingLoop::waitForClient() {
    if (waitingForClient_) return;
    waitingForClient_ = true;
    s_.stallWatch.begin();
    s_.ws.next_layer().output().onProgress([keep = Keep(s_)](const beast::error_code&) {
        const Session::Turn turn(*keep);
        keep->forward.waitingForClient_ = false;
        keep->schedule(Session::ToClient);
    });
}

}  // namespace proxy
