// The session's way toward the client: the server pump tcpProxy reads the game server's byte
// stream, puts its frames together again (they arrive cut and joined anyhow), translates each into
// an envelope and queues it on tcpCh; the writer, this direction's half of the forwarding loop,
// frames the queued envelopes as binary messages into the client's corked output, which leaves in
// one write at the end of the turn. While tcpCh has no room the pump reads nothing more, so a
// client that reads slowly holds back its game server. A refused packet, a failed read or the end
// of the stream ends the session.
//
// The pump waits for its socket to be readable (at most TIME_OUT, after which it simply waits
// again) and then reads into a buffer of its thread's, so an idle pump holds no buffer. Once the
// session stops it reads on and drops what comes, until the game server closes its side: unread
// bytes at the close would turn the bridge's FIN into a reset. The writer frames while the output
// holds less than its high-water mark; after the stop it delivers what is queued, if the client
// still stands, and then closes the WebSocket with the code of the session's end.
//
// The direction owns its state; of the other direction it knows nothing, and of the session only
// what Session offers its directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "Nimbrel/transform/bytes.hpp"
#include "Nimbrel/transform/reassembler.hpp"
#include "proxy/process/server_read_deadline.hpp"
#include "proxy/resume/replay_buffer.hpp"
#include "proxy/session/bounded_queue.hpp"
#include "proxy/session/handed_session.hpp"
#include "proxy/session/held_back.hpp"
#include "proxy/session/session_types.hpp"
#include "proxy/session/stall_watch.hpp"

namespace proxy {

class TowardClient final : HeldBackPump, StallWatch::Peer {
public:
    explicit TowardClient(Session& s) : s_(s), watch_(*this), stall_(*this) {}
    TowardClient(const TowardClient&) = delete;
    TowardClient& operator=(const TowardClient&) = delete;

    void start() { tcpProxy(); }
    // The stop step: the pump queues nothing more, drops what it holds and reads only to drop.
    void stop();
    // The Session::ToClient step: frames what is queued, and lets the pump queue again if the
    // writer made room.
    void advance();
    // The client's socket has closed: what is queued for it goes.
    void dropQueued() {
        tcpCh_.clear();
        if (resume_) resume_->dropResend();
    }

    // Resume: what is sent is kept for a client that may come back (keepForResume); how many
    // messages have gone out, and whether a client that has `received` of them can get the
    // rest. While held (clientLost) what the game server sends is queued for the client within
    // the budget, and a full budget ends the session.
    void keepForResume() {
        if (!resume_) resume_ = std::make_unique<Resume>();
    }
    std::uint64_t sentCount() const { return resume_ ? resume_->replay.sentCount() : 0; }
    bool canServe(std::uint64_t received) const {
        return resume_ && resume_->replay.canServe(received);
    }
    void clientLost();
    void handOver(HandedSession& h);
    // What the client missed after `received` goes first, then what was queued.
    void adopt(HandedSession& h, std::uint64_t received);
    // What a session that moved to this loop brings: a frame begun, what was queued, and (kept
    // for a resume) what was sent.
    void adoptMoved(HandedSession& h);
    // Nothing in flight: the pump waits on the game server's socket with nothing in hand, and
    // nothing is queued or waiting for the client.
    bool quiet() const {
        return waitPending_ && !ended_ && !waitingForClient_ && !closingClient_ && !envelope_ &&
               !resendWaiting() && tcpCh_.empty() && input_.empty() && unsent_.empty();
    }

private:
    // The server pump (tcp_proxy.cpp).
    void tcpProxy();
    void onReadable(const beast::error_code& waitEc);
    void deliver();
    void drop();
    void end(EndCause cause, const std::string& text);
    // The writer (client_writer.cpp).
    void write();
    void waitForClient();

    // Held back: the game server it reads from, and what the client has taken.
    int readSocket() const override;
    std::uint64_t otherSideDelivered() const override;
    void peerHungUp() override;
    // The stall watch over the client.
    std::size_t bytesWaiting() const override;
    int writeSocket() const override;
    std::uint64_t bytesWritten() const override;
    void stalled(StallWatch::Clock::duration still, std::size_t waited) override;

    Session& s_;
    BoundedQueue tcpCh_{CHANNEL_SIZE, DIRECTION_BUDGET};  // envelopes for the client
    HeldBackWatch watch_;
    StallWatch stall_;
    ServerReadDeadline deadline_;  // bounds each wait to TIME_OUT
    transform::FrameReassembler frames_;
    transform::ByteView input_;  // what the last read brought and is not yet framed
    // The rest of a read while the pump waits for room in tcpCh: the thread's read buffer is
    // not the pump's to keep across a wait.
    transform::Bytes unsent_;
    std::optional<transform::Bytes> envelope_;  // translated, waiting for room in tcpCh
    bool waitPending_ = false;
    bool ended_ = false;              // the pump queues nothing more
    bool waitingForClient_ = false;   // the writer waits for the output to shrink
    bool closingClient_ = false;      // the closing handshake has begun
    // With resume only, so that other sessions pay a pointer for it.
    struct Resume {
        ReplayBuffer replay{DIRECTION_BUDGET};  // what was sent, not yet acknowledged
        // After a resume: what goes before tcpCh, from resend[next] on.
        std::vector<transform::Bytes> resend;
        std::size_t next = 0;
        std::size_t resendBytes = 0;

        bool resendWaiting() const { return next < resend.size(); }
        transform::Bytes takeResend() {
            transform::Bytes e = std::move(resend[next++]);
            resendBytes -= e.size();
            if (next == resend.size()) dropResend();
            return e;
        }
        void dropResend() {
            std::vector<transform::Bytes>().swap(resend);
            next = 0;
            resendBytes = 0;
        }
    };
    bool resendWaiting() const { return resume_ && resume_->resendWaiting(); }
    std::size_t resendBytes() const { return resume_ ? resume_->resendBytes : 0; }
    std::unique_ptr<Resume> resume_;
};

}  // namespace proxy
