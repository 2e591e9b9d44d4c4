// The bridge's threads, each running an event loop of its own. A session lives on one loop at a
// time, so its work never wakes another core and its state needs no lock; the loops share
// nothing but the connection registry and their measured loads, by which quiet sessions move
// to fewer loops (loop_balancer.hpp).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "proxy/net_names.hpp"
#include "proxy/process/loop_balancer.hpp"
#include "proxy/process/server_read_deadline.hpp"
#include "proxy/process/ticker.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace proxy {

// How many event loops a process may run: as many as wanted (by default one per core it may
// use), and no more than one for every DESCRIPTORS_PER_LOOP descriptors it may open, since each
// loop holds three of its own (its poller, its wake-up and its timer) and sessions need the rest.
inline constexpr std::size_t DESCRIPTORS_PER_LOOP = 256;
inline constexpr unsigned long DESCRIPTORS_OF_A_LOOP = 3;  // its poller, wake-up and timer
unsigned loopCountFor(unsigned wanted, unsigned long descriptorLimit);

// The cores this process may run on (its affinity), at least one.
unsigned usableCores();

class IoThreads {
public:
    // Makes up to `count` loops, each with its descriptors opened now rather than on the first
    // session that needs them; stops early, with at least one loop, when descriptors run out.
    // Each loop has its tickers: a wait on a game-server socket lasts at most `readDeadline`;
    // the keep-alive of its clients ticks every `keepAliveTick` (zero: none); sessions whose peers
    // take nothing for `stallTimeout` end (zero: none do).
    IoThreads(unsigned count, std::chrono::steady_clock::duration readDeadline,
              std::chrono::steady_clock::duration keepAliveTick,
              std::chrono::milliseconds stallTimeout = {});

    std::size_t size() const { return loops_.size(); }
    // The loop that runs the process's own tasks: the listener and the signals.
    net::io_context& main() { return *loops_.front(); }
    // Loops for new sessions, in turn.
    net::io_context& next();

    // Runs every loop, the main one on the calling thread, until stop().
    void run();
    // Safe from any thread.
    void stop();

private:
    using Guard = net::executor_work_guard<net::io_context::executor_type>;
    std::vector<std::unique_ptr<net::io_context>> loops_;
    std::vector<Guard> guards_;
    struct Tickers {
        std::unique_ptr<ServerReadDeadlines> readDeadlines;
        std::unique_ptr<Ticker> keepAlive;
        std::unique_ptr<Ticker> heldBack;
        std::unique_ptr<Ticker> stall;
        std::chrono::milliseconds stallTimeout{0};
        LoopBalancer* balancer = nullptr;
        void bindToThisThread() const;
    };
    std::vector<Tickers> tickers_;  // one set per loop, gone before the loops
    std::unique_ptr<LoopLoads> loads_;
    std::vector<std::unique_ptr<LoopBalancer>> balancers_;  // with more than one loop
    std::size_t turn_ = 0;
};

}  // namespace proxy
