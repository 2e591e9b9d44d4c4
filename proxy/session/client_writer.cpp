// The writer of the way toward the client (see toward_client.hpp): this direction's half of the
// forwarding loop.
#include <boost/beast/websocket/rfc6455.hpp>

#include "proxy/log.hpp"
#include "proxy/session/peer_progress.hpp"
#include "proxy/session/session.hpp"

namespace proxy {
namespace {

// What the client is told: the cause's own code; 1011 for a cause whose client no longer stands,
// which never comes here.
websocket::close_code closeCodeFor(EndCause cause) {
    const std::uint16_t code = factsOf(cause).close;
    return static_cast<websocket::close_code>(code != 0 ? code : 1011);
}

}  // namespace

void TowardClient::advance() {
    write();
    if (envelope_ && !ended_) deliver();
}

// Frames envelopes into the client's corked output while it holds less than its high-water mark;
// past that, waits for the client to take some. Once the session has stopped and tcpCh is empty,
// closes the WebSocket with the code of the session's end.
void TowardClient::write() {
    if (!s_.clientStands() || closingClient_) return;
    Ws& ws = s_.client();
    auto& out = ws.next_layer().output();
    beast::error_code ec;
    while ((!tcpCh_.empty() || resendWaiting()) && !ec) {
        // Not open: the WebSocket layer is failing the connection, and the client pump is about
        // to hear of it.
        if (!ws.is_open()) return;
        if (out.backlog() >= out.HIGH_WATER) {
            waitForClient();
            break;
        }
        if (!resume_) {
            const transform::Bytes envelope = tcpCh_.take();
            ws.write(net::buffer(envelope), ec);
            continue;
        }
        transform::Bytes envelope = resume_->resendWaiting() ? resume_->takeResend() : tcpCh_.take();
        ws.write(net::buffer(envelope), ec);
        // Kept even when the write failed: the client's count then leaves it out, and a resume
        // sends it again.
        resume_->replay.sent(std::move(envelope));
    }
    if (!ec) ec = out.failed();
    if (ec) {
        s_.writeFailed(Side::Client, ec);
        return;
    }
    // The pump may wait for the output to shrink rather than for tcpCh.
    if (envelope_ && out.backlog() > 0) waitForClient();
    if (!s_.stopping() || !tcpCh_.empty() || resendWaiting()) return;
    closingClient_ = true;
    ws.async_close(closeCodeFor(s_.cause()), [keep = Keep(s_)](const beast::error_code&) {
        const Session::Turn turn(*keep);
        keep->closeClient();
    });
}

void TowardClient::waitForClient() {
    if (waitingForClient_) return;
    waitingForClient_ = true;
    stall_.begin();
    s_.client().next_layer().output().onProgress([keep = Keep(s_)](const beast::error_code&) {
        const Session::Turn turn(*keep);
        TowardClient& d = keep->towardClient();
        d.waitingForClient_ = false;
        keep->schedule(Session::ToClient);
    });
}

std::size_t TowardClient::bytesWaiting() const {
    if (s_.stopping() || s_.clientDone()) return 0;
    return tcpCh_.bytes() + resendBytes() + s_.client().next_layer().output().backlog() +
           (envelope_ ? envelope_->size() : 0);
}

int TowardClient::writeSocket() const {
    return beast::get_lowest_layer(s_.client()).native_handle();
}

std::uint64_t TowardClient::bytesWritten() const {
    return s_.client().next_layer().output().written();
}

void TowardClient::stalled(StallWatch::Clock::duration still, std::size_t waited) {
    SESSION_LOG(s_.log(), "the client took nothing for " + secondsText(still) + " s while " +
                              std::to_string(waited) + " bytes waited for it");
    s_.clientLost(EndCause::ClientStalled);
}

}  // namespace proxy
