#include "proxy/session/held_back.hpp"

#include "proxy/session/peer_progress.hpp"

namespace proxy {

void HeldBackWatch::begin() {
    if (joined()) return;
    delivered_ = pump_.otherSideDelivered();
    stillTicks_ = 0;
    join(LoopTickers::current().heldBack);
}

void HeldBackWatch::end() { leave(); }

void HeldBackWatch::tick() {
    const std::uint64_t delivered = pump_.otherSideDelivered();
    if (delivered != delivered_) {
        delivered_ = delivered;
        stillTicks_ = 0;
        return;
    }
    if (++stillTicks_ < HELD_BACK_GRACE_TICKS) return;
    if (peerHasHungUp(pump_.readSocket())) {
        leave();
        pump_.peerHungUp();
    }
}

}  // namespace proxy
