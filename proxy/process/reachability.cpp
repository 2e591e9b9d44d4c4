/*
 * Keeps the latest known answer to whether the game server can be reached, fed by real dials and
 * by probes that connect and close. Outcomes are ordered by when their connect began, so a slow
 * old attempt that finishes late does not displace a newer one. last() compares the newest success
 * with the newest failure. ReachabilityProbe::fresh() returns that answer while it is recent;
 * otherwise one caller probes and those that come meanwhile wait for its result.
 */
#include "proxy/process/reachability.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "proxy/admission/connect_to.hpp"
#include "proxy/net_names.hpp"
#include "proxy/use_tuple.hpp"

namespace proxy {
namespace {

// What one probe holds. Shared with its timer's handler, which may run after the probe is over.
struct Attempt {
    explicit Attempt(const net::any_io_executor& executor)
        : resolver(executor), socket(executor), timer(executor) {}

    tcp::resolver resolver;
    tcp::socket socket;
    net::steady_timer timer;
    bool timedOut = false;
};

// Lets go of a probe's timer however the probe ends: also when its loop is destroyed while it
// runs, so that the timer does not outlive the loop in the state that holds it.
class ForgetOnExit {
public:
    explicit ForgetOnExit(std::shared_ptr<net::steady_timer>& running) : running_(running) {}
    ~ForgetOnExit() { running_.reset(); }
    ForgetOnExit(const ForgetOnExit&) = delete;
    ForgetOnExit& operator=(const ForgetOnExit&) = delete;

private:
    std::shared_ptr<net::steady_timer>& running_;
};

}  // namespace

void GameServerReachability::recordDial(const boost::system::error_code& ec,
                                        Clock::time_point began) {
    // An aborted dial was cancelled on this side, which says nothing about the server.
    if (ec == net::error::operation_aborted) return;
    if (ec) {
        recordFailure(ec.message(), began);
    } else {
        recordSuccess(began);
    }
}

void GameServerReachability::recordSuccess(Clock::time_point began) {
    const Clock::rep at = began.time_since_epoch().count();
    Clock::rep seen = successAt_.load(std::memory_order_relaxed);
    // Moves the stamp forward only. With 100 stored, 90 is dropped and 120 replaces it; when
    // another thread stores first, the failed exchange reloads seen and the comparison is made
    // again.
    while (seen < at &&
           !successAt_.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
    }
}

void GameServerReachability::recordFailure(const std::string& error, Clock::time_point began) {
    const Clock::rep at = began.time_since_epoch().count();
    // Held over both writes, so that two failures at once cannot leave one's text with the other's
    // time.
    const std::lock_guard<std::mutex> lock(errorMutex_);
    if (failureAt_.load(std::memory_order_relaxed) >= at) return;
    error_ = error;
    failureAt_.store(at, std::memory_order_relaxed);
}

GameServerReachability::Outcome GameServerReachability::last() const {
    const Clock::rep success = successAt_.load(std::memory_order_relaxed);
    const Clock::rep failure = failureAt_.load(std::memory_order_relaxed);
    Outcome o;
    if (success == NEVER && failure == NEVER) return o;
    o.known = true;
    // A tie counts as reachable.
    o.reachable = success >= failure;
    o.at = Clock::time_point(Clock::duration(o.reachable ? success : failure));
    if (!o.reachable) {
        const std::lock_guard<std::mutex> lock(errorMutex_);
        o.error = error_;
    }
    return o;
}

GameServerReachability& GameServerReachability::process() {
    static GameServerReachability reachability;
    return reachability;
}

net::awaitable<void> probeOnce(const HostPort& target, GameServerReachability& into) {
    const auto began = GameServerReachability::Clock::now();
    auto a = std::make_shared<Attempt>(co_await net::this_coro::executor);
    a->timer.expires_after(PROBE_TIMEOUT);
    // The handler holds its own reference to the Attempt, as it may still be queued when the probe
    // returns. The probe may be resolving or connecting when time runs out, so both are stopped.
    a->timer.async_wait([a](const boost::system::error_code& ec) {
        if (ec) return;
        a->timedOut = true;
        a->resolver.cancel();
        boost::system::error_code ignored;
        a->socket.close(ignored);
    });
    boost::system::error_code ec = co_await connectTo(a->socket, a->resolver, target);
    a->timer.cancel();
    // Reports the timeout itself, in place of whatever error the cancelled step returned.
    if (a->timedOut) ec = net::error::timed_out;
    boost::system::error_code ignored;
    a->socket.close(ignored);  // the server sees a connection opened and closed, nothing more
    if (ec) {
        into.recordFailure(ec.message(), began);
    } else {
        into.recordSuccess(began);
    }
}

ReachabilityProbe::ReachabilityProbe(GameServerReachability& reachability, HostPort target)
    : reachability_(reachability), target_(std::move(target)) {}

// running_ is used without a lock, so calls on one ReachabilityProbe must share one thread.
net::awaitable<GameServerReachability::Outcome> ReachabilityProbe::fresh() {
    const auto last = reachability_.last();
    // last.at is when the connect began, so the interval counts from there.
    if (last.known && GameServerReachability::Clock::now() - last.at < PROBE_INTERVAL) {
        co_return last;
    }
    if (running_) {
        const std::shared_ptr<net::steady_timer> running = running_;  // outlives the probe's end
        co_await running->async_wait(use_tuple);
    } else {
        // A timer used as a signal: it is set never to expire, and the cancel after the probe
        // wakes all who wait on it. It must be in place before probeOnce suspends, or a second
        // caller would start a probe of its own.
        running_ = std::make_shared<net::steady_timer>(co_await net::this_coro::executor,
                                                       net::steady_timer::time_point::max());
        const ForgetOnExit forget(running_);
        co_await probeOnce(target_, reachability_);
        running_->cancel();
    }
    co_return reachability_.last();
}

}  // namespace proxy
