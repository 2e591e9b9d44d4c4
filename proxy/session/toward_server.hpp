// The session's way toward the game server: the client pump wsProxy reads whole WebSocket
// messages from the client (text and binary alike), translates each into a game packet and queues
// it on wsCh; the writer, this direction's half of the forwarding loop, writes the queued packets
// to the game server. While wsCh has no room the pump reads nothing more, so a game server that
// reads slowly holds back its client. A refused message or a failed read ends the session.
//
// The pump is driven by its connection's completions rather than being a coroutine: an idle pump
// costs the session one pending read and nothing more. It reads each message frame by frame into
// room that grows with the message.
//
// The packets of a client's burst go out in one write: once the WebSocket layer has gone back to
// the socket for more bytes (so every whole message it had is queued), once a full write's worth
// is queued, or once the session stops. After the stop the writer delivers what is queued, if the
// game server still stands, and then sends FIN.
//
// The direction owns its state; of the other direction it knows nothing, and of the session only
// what Session offers its directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Nimbrel/transform/bytes.hpp"
#include "proxy/session/bounded_queue.hpp"
#include "proxy/session/handed_session.hpp"
#include "proxy/session/held_back.hpp"
#include "proxy/session/keep_alive.hpp"
#include "proxy/session/session_types.hpp"
#include "proxy/session/stall_watch.hpp"
#include "proxy/session/token_bucket.hpp"

namespace proxy {

// Packets per write toward the game server: 256 join-game frames are 13,056 bytes.
inline constexpr std::size_t MAX_GATHER = 256;

class TowardServer final : HeldBackPump, StallWatch::Peer {
public:
    explicit TowardServer(Session& s) : s_(s), watch_(*this), keepAlive_(*this), stall_(*this) {}
    TowardServer(const TowardServer&) = delete;
    TowardServer& operator=(const TowardServer&) = delete;

    // From now on the client may send `rate` messages a second, in bursts of twice that; the
    // message beyond ends the session with close 1008.
    void limitRate(std::uint64_t rate) { allowance_.emplace(rate, coarseNow()); }

    // Reads from the client; `first`, a message read before the session, goes first.
    void start(std::optional<transform::Bytes> first);
    // The stop step: the pump queues nothing more; a read in flight is left to the closing
    // handshake, which ends it.
    void stop();
    // The Session::ToServer step: writes what is ready, and lets the pump queue again if the
    // writer made room.
    void advance();
    // The game server's socket has closed: what is queued for it goes.
    void dropQueued() { wsCh_.clear(); }
    // Something arrived from the client (a control frame; messages count by themselves).
    void heard() { keepAlive_.heard(); }

    // The client's connection is lost and the session held: nothing more is read, what is queued
    // goes to the game server now.
    void clientLost();
    // No write to the game server is in flight (one would outlive a hand-over).
    bool writerIdle() const { return !writing_; }
    // What this direction holds goes into `h`, or comes from it on the loop that resumes.
    void handOver(HandedSession& h);
    void adopt(HandedSession& h);
    // Nothing in flight either way: the pump waits on the client's socket with no message begun,
    // and nothing is queued or being written toward the game server.
    bool quiet() const {
        return reading_ && used_ == 0 && !waiting_ && !ended_ && !clientLost_ && !writing_ &&
               wsCh_.empty() && rest_.empty();
    }

    Session& session() const { return s_; }
    // A read is in flight: the client is being listened to (the keep-alive counts silence then).
    bool listening() const { return reading_; }

private:
    // The client pump (ws_proxy.cpp).
    void wsProxy();
    void onRead(const beast::error_code& ec, std::size_t n);
    void translate();
    void queue();
    void end(EndCause cause);
    void flood();
    // The writer (server_writer.cpp).
    bool burstReady() const;
    void write();
    void onWritten(const beast::error_code& ec);

    // Held back: the client it reads from, and what the game server has taken.
    int readSocket() const override;
    std::uint64_t otherSideDelivered() const override { return delivered_; }
    void peerHungUp() override;
    // The stall watch over the game server.
    std::size_t bytesWaiting() const override;
    int writeSocket() const override;
    std::uint64_t bytesWritten() const override { return delivered_; }
    void stalled(StallWatch::Clock::duration still, std::size_t waited) override;

    Session& s_;
    BoundedQueue wsCh_{CHANNEL_SIZE, DIRECTION_BUDGET};  // packets for the game server
    HeldBackWatch watch_;
    KeepAlive keepAlive_;
    StallWatch stall_;
    transform::Bytes message_;  // the message being read; used_ bytes of it so far
    std::size_t used_ = 0;
    transform::Bytes packet_;  // translated, waiting for room in wsCh
    std::optional<TokenBucket> allowance_;  // --client-rate; none: no limit
    transform::Bytes rest_;  // of a write the game server's socket did not take at once
    std::uint64_t delivered_ = 0;  // bytes the game server's socket has taken
    bool reading_ = false;
    bool waiting_ = false;  // the pump waits for room in wsCh
    bool ended_ = false;    // the pump queues nothing more
    bool writing_ = false;  // rest_ is being written
    bool clientLost_ = false;  // held: the client's connection is gone
};

}  // namespace proxy
