// The server pump, tcpProxy: reads the game server's byte stream, puts its frames together again
// (they arrive cut and joined anyhow), translates each into an envelope and queues it on tcpCh for
// the forwarding loop. While tcpCh has no room it reads nothing more, so a client that reads slowly
// holds back its game server. A refused packet, a failed read or the end of the stream ends the
// session.
//
// It waits for its socket to be readable (at most TIME_OUT, after which it simply waits again)
// and then reads into a buffer of its thread's, so an idle pump holds no buffer. Once the session
// stops it reads on and drops what comes, until the game server closes its side: unread bytes at
// the close would turn the bridge's FIN into a reset.
#pragma once

#include <cstdint>
#include <optional>

#include "Nimbrel/transform/bytes.hpp"
#include "Nimbrel/transform/reassembler.hpp"
#include "proxy/held_back.hpp"
#include "proxy/session_types.hpp"
#include "proxy/ticker.hpp"

namespace proxy {

class TcpProxy final : public HeldBackPump {
public:
    explicit TcpProxy(Session& s) : s_(s), watch_(*this) {}
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    void start();
    // From the stop step: queues nothing more, drops what it holds and reads only to drop. A pump
    // still running logs its stop line.
    void stop();
    // tcpCh may have room again.
    void roomMayHaveCome();

    bool waitingForRoom() const { return envelope_.has_value(); }
    // The game server has closed its side (or its connection failed).
    bool serverClosed() const { return serverClosed_; }

    int peerSocket() const override;
    std::uint64_t otherSideDelivered() const override;
    void peerHungUp() override;

private:
    void pass();
    void onReadable(const beast::error_code& waitEc);
    void deliver();
    void drop();
    void end(EndCause cause, const std::string& text);

    Session& s_;
    HeldBackWatch watch_;
    ReadDeadline deadline_;  // bounds each wait to TIME_OUT
    transform::FrameReassembler frames_;
    transform::ByteView input_;  // what the last read brought and is not yet framed
    // The rest of a read while the pump waits for room in tcpCh: the thread's read buffer is
    // not the pump's to keep across a wait.
    transform::Bytes unsent_;
    std::optional<transform::Bytes> envelope_;  // translated, waiting for room in tcpCh
    bool waitPending_ = false;
    bool ended_ = false;
    bool serverClosed_ = false;
};

}  // namespace proxy
