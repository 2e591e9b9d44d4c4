// A peer that takes nothing while bytes wait for it would hold its session, and what the session
// holds for it, for ever: a client that sends but never reads while chats arrive is heard, and a
// game server that reads nothing still answers TCP keepalive. Each direction of a session has a
// stall watch over the peer it writes to, which ends the session once that peer has taken no byte
// for --stall-timeout while bytes waited for it.
//
// Bytes wait while the direction holds some for its peer (its queue, the writer's rest or corked
// output, the pump held back) or the peer's socket still holds unacknowledged ones. Progress is
// what the peer's TCP acknowledges (see peer_progress), not what the bridge writes: any byte taken
// restarts the clock, so a slow but steady reader is never stalled.
//
// A direction joins its loop's stall ticker only on the slow path of a write, when its peer's
// socket does not take what the bridge has for it (begin()), and leaves at the first tick that
// finds nothing waiting: a quiet or flowing session costs nothing here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "proxy/process/ticker.hpp"

namespace proxy {

class StallWatch final : public Ticker::Entry {
public:
    using Clock = std::chrono::steady_clock;

    // What the watch asks of the direction it watches.
    class Peer {
    public:
        // Bytes the direction holds for its peer (none once the session stops), and the socket
        // it writes them to.
        virtual std::size_t bytesWaiting() const = 0;
        virtual int writeSocket() const = 0;
        // Bytes the direction has handed to the peer's socket so far.
        virtual std::uint64_t bytesWritten() const = 0;
        // The peer took nothing for `still` while `waited` bytes waited for it.
        virtual void stalled(Clock::duration still, std::size_t waited) = 0;

    protected:
        ~Peer() = default;
    };

    explicit StallWatch(Peer& peer) : Entry(nullptr), peer_(peer) {}

    // Bytes have begun to wait for the peer; idempotent, and nothing without a stall ticker.
    void begin();
    void tick() override;

private:
    Peer& peer_;
    bool known_ = false;  // taken_ and since_ hold for the current wait
    std::uint64_t taken_ = 0;
    Clock::time_point since_;
};

// `d` in seconds, to a tenth, as the stall's log line gives it.
std::string secondsText(StallWatch::Clock::duration d);

}  // namespace proxy
