// The client pump, wsProxy: reads whole WebSocket messages from the client (text and binary
// alike), translates each into a game packet and queues it on wsCh for the forwarding loop. While
// wsCh has no room it reads nothing more, so a game server that reads slowly holds back its
// client. A refused message or a failed read ends the session.
//
// It is driven by its connection's completions rather than being a coroutine: an idle pump costs
// the session one pending read and nothing more. It reads each message frame by frame into room
// that grows with the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Nimbrel/transform/bytes.hpp"
#include "proxy/held_back.hpp"
#include "proxy/session_types.hpp"
#include "proxy/token_bucket.hpp"

namespace proxy {

class WsProxy final : public HeldBackPump {
public:
    explicit WsProxy(Session& s) : s_(s), watch_(*this) {}
    WsProxy(const WsProxy&) = delete;
    WsProxy& operator=(const WsProxy&) = delete;

    // From now on the client may send `rate` messages a second, in bursts of twice that; the
    // message beyond ends the session with close 1008. None: no limit.
    void limitRate(std::uint64_t rate) { allowance_.emplace(rate, coarseNow()); }

    void start();
    // From the stop step: queues nothing more. A pump still running logs its stop line; a read
    // in flight is left to the closing handshake, which ends it.
    void stop();
    // wsCh may have room again.
    void roomMayHaveCome();

    bool waitingForRoom() const { return waiting_; }
    // A read is in flight: the client is being listened to.
    bool reading() const { return reading_; }

    int peerSocket() const override;
    std::uint64_t otherSideDelivered() const override;
    void peerHungUp() override;

private:
    void readSome();
    void onRead(const beast::error_code& ec, std::size_t n);
    void queue();
    void end(EndCause cause);
    void flood();

    Session& s_;
    HeldBackWatch watch_;
    transform::Bytes message_;  // the message being read; used_ bytes of it so far
    std::size_t used_ = 0;
    transform::Bytes packet_;  // translated, waiting for room in wsCh
    std::optional<TokenBucket> allowance_;  // --client-rate; none: no limit
    bool reading_ = false;
    bool waiting_ = false;
    bool ended_ = false;
};

}  // namespace proxy
