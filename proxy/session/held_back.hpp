// A pump held back by a full queue reads nothing from its peer, so it cannot hear that peer hang
// up: a client that leaves while its game server reads nothing, a game server that closes while
// its client takes nothing. While held back, a pump is watched on its loop's held-back ticker: its
// socket is polled for a hang-up (the peer's FIN, seen even with bytes before it still unread, a
// reset or an error). A peer that has hung up while the other direction has made no progress for
// HELD_BACK_GRACE ends the session, through the pump; while the other side still takes, nothing
// ends early, and the pump reaches the end of the stream in order.
#pragma once

#include <chrono>
#include <cstdint>

#include "proxy/process/ticker.hpp"
#include "proxy/session/session_types.hpp"

namespace proxy {

inline constexpr int HELD_BACK_GRACE_TICKS =
    static_cast<int>(TEARDOWN_GRACE / HELD_BACK_TICK);

// What the watch asks of the pump it watches.
class HeldBackPump {
public:
    virtual int readSocket() const = 0;  // the peer's, which the pump reads
    // Bytes the other direction has delivered so far.
    virtual std::uint64_t otherSideDelivered() const = 0;
    virtual void peerHungUp() = 0;

protected:
    ~HeldBackPump() = default;
};

class HeldBackWatch final : public Ticker::Entry {
public:
    explicit HeldBackWatch(HeldBackPump& pump) : Entry(nullptr), pump_(pump) {}

    void begin();  // the pump is held back
    void end();    // the pump goes on, or has ended
    void tick() override;

private:
    HeldBackPump& pump_;
    std::uint64_t delivered_ = 0;
    int stillTicks_ = 0;
};

}  // namespace proxy
