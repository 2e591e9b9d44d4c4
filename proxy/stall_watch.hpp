// A peer that takes nothing while bytes wait for it would hold its session, and what the session
// holds for it, for ever: a client that sends but never reads while chats arrive is heard, and a
// game server that reads nothing still answers TCP keepalive. The stall watch ends such a session
// once a side has taken no byte for --stall-timeout while bytes waited for it: ClientStalled (its
// socket closes, as it would read no close frame) or ServerStalled (the client gets 1011).
//
// A side's bytes wait while the bridge holds some for it (its queue, the forwarding loop's rest,
// the pump held back, the client's corked output) or its socket still holds unacknowledged ones.
// Progress is what the peer's TCP acknowledges (see peer_progress), not what the bridge writes:
// any byte taken restarts the clock, so a slow but steady reader is never stalled.
//
// A session joins its loop's stall ticker only on the slow path of a write, when a side's socket
// does not take what the bridge has for it (begin()), and leaves at the first tick that finds no
// side waiting: a quiet or flowing session costs nothing here.
#pragma once

#include <chrono>
#include <cstdint>

#include "proxy/session_types.hpp"
#include "proxy/ticker.hpp"

namespace proxy {

class StallWatch final : public Ticker::Entry {
public:
    explicit StallWatch(Session& s)
        : Entry(nullptr),
          s_(s),
          ticker_(LoopTickers::current().stall),
          timeout_(LoopTickers::current().stallTimeout) {}

    // Bytes have begun to wait for a side; idempotent, and nothing without a stall ticker.
    void begin();
    void tick() override;

private:
    using Clock = std::chrono::steady_clock;

    // One side's clock: since when it has taken nothing while bytes waited for it.
    struct Side {
        bool known = false;  // taken and since hold for the current wait
        std::uint64_t taken = 0;
        Clock::time_point since;

        // Whether the side, `waiting` with `taken` so far, has taken nothing for `timeout`.
        bool stalled(bool waiting, std::uint64_t takenNow, Clock::time_point now,
                     std::chrono::milliseconds timeout);
    };

    bool clientWaiting() const;
    bool serverWaiting() const;
    void end(EndCause cause, Clock::duration still);

    Session& s_;
    Ticker* ticker_;
    std::chrono::milliseconds timeout_;
    Side client_;
    Side server_;
};

}  // namespace proxy
