// Whether the game server can be reached, for the readiness check and its gauge. What counts is
// the latest attempt to connect to it, a player's dial or a probe, whichever began last: a failed
// dial turns the bridge unready at once, and the next success, of either kind, ready again. An
// attempt is known by when it began, not when it ended: a probe that set out while the server
// was down and ends after a player's dial has found it back says nothing newer than that dial.
// Dials are recorded from every loop's thread, once per session and never per message: a success
// costs a clock read and an atomic store; a failure, rare, takes a small mutex for its text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "proxy/net_names.hpp"
#include "proxy/settings.hpp"

namespace proxy {

// What is known is fresh for this long; an older outcome is checked anew by a probe before a
// readiness answer, so the game server sees at most one probe per interval.
inline constexpr std::chrono::seconds PROBE_INTERVAL{2};
// A probe's connect, name lookup included, gives up after this long.
inline constexpr std::chrono::seconds PROBE_TIMEOUT{1};

class GameServerReachability {
public:
    using Clock = std::chrono::steady_clock;

    struct Outcome {
        bool known = false;  // false: nothing has been tried yet
        bool reachable = false;
        std::string error;  // why not, when not reachable
        Clock::time_point at{};
    };

    // A player's dial: its error, or none for a connection made. A dial cut short by the
    // bridge's own stop (operation_aborted) says nothing about the server and is not recorded.
    // `began` is when the attempt began.
    void recordDial(const boost::system::error_code& ec, Clock::time_point began);
    void recordSuccess(Clock::time_point began);
    void recordFailure(const std::string& error, Clock::time_point began);

    // The outcome of the attempt that began last, whatever the order they were recorded in.
    Outcome last() const;

    // The process's own: the bridge has one game server, and the session path reaches this one
    // as it reaches its counters, without a handle passed down to it.
    static GameServerReachability& process();

private:
    static constexpr Clock::rep NEVER = 0;

    std::atomic<Clock::rep> successAt_{NEVER};
    std::atomic<Clock::rep> failureAt_{NEVER};
    mutable std::mutex errorMutex_;
    std::string error_;  // the latest failure's text, under errorMutex_
};

// One plain TCP connect to `target`, closed at once, given up after PROBE_TIMEOUT; its outcome
// is recorded in `into` as a dial's is.
net::awaitable<void> probeOnce(const HostPort& target, GameServerReachability& into);

// Fresh knowledge of the game server for the readiness check, on one loop (the admin listener's):
// an outcome younger than PROBE_INTERVAL is taken as it is, an older one, or none, is checked by
// a probe. At most one probe runs at a time; requests that come meanwhile wait for its outcome.
class ReachabilityProbe {
public:
    ReachabilityProbe(GameServerReachability& reachability, HostPort target);

    net::awaitable<GameServerReachability::Outcome> fresh();

    const GameServerReachability& reachability() const { return reachability_; }

private:
    GameServerReachability& reachability_;
    HostPort target_;
    // Set while a probe runs: a timer that never expires, cancelled when the probe ends, which
    // wakes every request waiting on it.
    std::shared_ptr<net::steady_timer> running_;
};

}  // namespace proxy
