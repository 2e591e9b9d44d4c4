// Connections in their handshake: from the accept until their upgrade request is accepted, or
// until they end. A handshake holds a descriptor and a little memory for as long as its peer takes
// to send its request, up to the upgrade limit of 30 s, and a stranger may open as many as he
// likes and send half a request on each. So handshakes have bounds of their own, apart from the
// sessions' (which they no longer hold):
// - MAX_HANDSHAKES_PER_ADDRESS from one client address (an IPv6 /64) while the bridge is under
//   pressure (half of MAX_HANDSHAKES under way), beyond which a new connection from that address
//   is closed at once. Without pressure one address harms nobody, and a busy NAT, a reconnect
//   storm behind one address or a load test is served whole; with the descriptors nearly full
//   the eviction below keeps the room fair. A trusted proxy is exempt: every client behind it
//   shares its address.
// - In all, MAX_HANDSHAKES, and no more connections (sessions and handshakes) than the
//   descriptors hold. At that bound the handshake that has waited longest is closed to make room,
//   once it has waited EVICTABLE_AFTER: a flood of half-sent requests then cannot lock out the
//   players who come after it, and a player's own handshake, done in a round trip or two, is long
//   over by then. When none has waited that long, the new connection is closed at once.
// Taken once per connection, under one lock: never on the message path.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "proxy/process/registry.hpp"

namespace proxy {

inline constexpr unsigned long MAX_HANDSHAKES_PER_ADDRESS = 32;
inline constexpr unsigned long MAX_HANDSHAKES = 1024;
inline constexpr std::chrono::milliseconds EVICTABLE_AFTER{1000};
// The refusals and evictions are logged as one line in this time at most, with their counts.
inline constexpr std::chrono::seconds HANDSHAKE_LOG_INTERVAL{10};

class HandshakeLimits {
    struct Held {
        std::shared_ptr<ConnectionEntry> entry;
        boost::asio::ip::address address;  // as counted; unset for an exempt peer
        bool counted = false;              // in the per-address count
        std::chrono::steady_clock::time_point accepted;
        bool evicted = false;
    };

public:
    using Clock = std::chrono::steady_clock;

    // A connection's hold on the counts, from its accept; given back by release() or when
    // destroyed.
    class Slot {
    public:
        Slot() = default;
        Slot(HandshakeLimits* limits, std::list<Held>::iterator held) : limits_(limits), held_(held) {}
        Slot(Slot&& o) noexcept : limits_(std::exchange(o.limits_, nullptr)), held_(o.held_) {}
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot() { release(); }
        void release() {
            if (limits_ != nullptr) std::exchange(limits_, nullptr)->release(held_);
        }

    private:
        HandshakeLimits* limits_ = nullptr;
        std::list<Held>::iterator held_;
    };

    enum class Refusal { None, PerAddress, NoRoom };

    struct Admission {
        std::optional<Slot> slot;  // none: the connection is to be closed at once
        Refusal refusal = Refusal::None;
        bool evicted = false;      // a handshake was closed to make room for this one
        std::string logLine;       // non-empty: a line to log now about the refusals of late
    };

    // `most` the bound in all (MAX_HANDSHAKES, or less in a test).
    explicit HandshakeLimits(unsigned long most = MAX_HANDSHAKES,
                             unsigned long mostPerAddress = MAX_HANDSHAKES_PER_ADDRESS)
        : most_(most), mostPerAddress_(mostPerAddress) {}

    // What the connections take of the descriptors: the registry's entries, this one's among
    // them, and the most that the descriptors hold.
    struct Connections {
        std::size_t open = 0;
        std::size_t most = 0;
    };

    // Admits a connection just accepted from `peer` (exempt: from a trusted proxy), whose entry
    // the registry holds. Evicting a handshake runs its entry's shutdown action on its loop.
    Admission admit(const boost::asio::ip::address& peer, bool exempt,
                    std::shared_ptr<ConnectionEntry> entry, Connections connections,
                    Clock::time_point now = Clock::now());

    // Handshakes under way, those closed to make room until they are gone included.
    unsigned long inProgress() const;

private:
    void release(std::list<Held>::iterator held);
    bool evictOldest(Clock::time_point now);
    std::string lineDue(Clock::time_point now);

    const unsigned long most_;
    const unsigned long mostPerAddress_;
    mutable std::mutex mutex_;
    std::list<Held> held_;  // in the order of their accepts
    std::size_t evictedHeld_ = 0;  // of held_, those evicted
    std::map<boost::asio::ip::address, unsigned long> perAddress_;
    Clock::time_point lastLine_{};
    unsigned long refusedPerAddress_ = 0;  // since the last line
    unsigned long refusedNoRoom_ = 0;
    unsigned long evictions_ = 0;
};

}  // namespace proxy
