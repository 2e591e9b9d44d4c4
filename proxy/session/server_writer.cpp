// The writer of the way toward the game server (see toward_server.hpp): this direction's half of
// the forwarding loop.
#include <boost/asio/write.hpp>

#include "proxy/log.hpp"
#include "proxy/session/session.hpp"

namespace proxy {

void TowardServer::advance() {
    write();
    if (waiting_ && !ended_) queue();
}

bool TowardServer::burstReady() const {
    if (wsCh_.empty()) return false;
    return s_.stopping() || clientLost_ || wsCh_.size() >= MAX_GATHER ||
           s_.client().next_layer().readPending() || waiting_;
}

// Every packet of the burst goes out in one write: they are laid end to end in a buffer of the
// thread's, and only what the socket does not take at once is copied for the session, to be
// written as the game server reads.
void TowardServer::write() {
    if (writing_ || s_.serverDone()) return;
    Socket& server = s_.server();
    while (burstReady()) {
        constexpr std::size_t KEEP_LAID = 256 * 1024;
        thread_local transform::Bytes laid;
        laid.clear();
        for (std::size_t i = 0; i < MAX_GATHER && !wsCh_.empty(); ++i) {
            const transform::Bytes packet = wsCh_.take();
            laid.insert(laid.end(), packet.begin(), packet.end());
        }
        beast::error_code ec;
        std::size_t n = server.write_some(net::buffer(laid), ec);  // the socket does not block
        if (ec == net::error::would_block || ec == net::error::try_again) {
            ec = {};
            n = 0;
        }
        delivered_ += n;
        if (!ec && n < laid.size()) {
            rest_.assign(laid.begin() + static_cast<std::ptrdiff_t>(n), laid.end());
            writing_ = true;
            stall_.begin();  // the game server's socket is full
            net::async_write(server, net::buffer(rest_),
                             [keep = Keep(s_)](const beast::error_code& wec, std::size_t) {
                                 const Session::Turn turn(*keep);
                                 keep->towardServer().onWritten(wec);
                             });
        }
        if (laid.capacity() > KEEP_LAID) transform::Bytes().swap(laid);
        if (ec) {
            onWritten(ec);
            return;
        }
        if (writing_) return;
    }
    if (s_.stopping() && wsCh_.empty()) s_.serverDelivered();
}

void TowardServer::onWritten(const beast::error_code& ec) {
    writing_ = false;
    if (!ec) delivered_ += rest_.size();
    transform::Bytes().swap(rest_);
    if (ec) {
        s_.writeFailed(Side::Server, ec);
        return;
    }
    advance();
    if (!writing_) s_.serverWriterIdle();
}

std::size_t TowardServer::bytesWaiting() const {
    if (s_.stopping() || s_.serverDone()) return 0;
    return wsCh_.bytes() + rest_.size() + (waiting_ ? packet_.size() : 0);
}

int TowardServer::writeSocket() const { return s_.server().native_handle(); }

void TowardServer::stalled(StallWatch::Clock::duration still, std::size_t waited) {
    SESSION_LOG_WARNING(s_.log(), "the game server took nothing for " + secondsText(still) +
                                      " s while " + std::to_string(waited) +
                                      " bytes waited for it");
    s_.stop(EndCause::ServerStalled);
}

}  // namespace proxy
