/*
 * Builds the event loops with their tickers and balancers, then runs each loop on one thread. The
 * constructor settles how many loops there are; run() binds each loop's tickers and balancer to
 * its thread before running it, and next() deals out loops in turn. Balancers are made last
 * because each is given the full list of loops. stop() makes every loop return, which lets run()
 * join its threads.
 */
#include "proxy/process/io_threads.hpp"

#include <sched.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <exception>

namespace proxy {

// With a limit of 1024 there is room for 4 loops: 8 wanted gives 4, 2 wanted gives 2. A limit
// below 256 divides to 0 and is raised to 1, and 0 wanted counts as 1.
unsigned loopCountFor(unsigned wanted, unsigned long descriptorLimit) {
    const unsigned long byDescriptors = std::max(1ul, descriptorLimit / DESCRIPTORS_PER_LOOP);
    return static_cast<unsigned>(std::clamp<unsigned long>(byDescriptors, 1ul, std::max(1u, wanted)));
}

unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Opening a socket makes the loop's poller, wake-up and timer descriptors.
bool openDescriptors(net::io_context& loop) {
    try {
        net::ip::tcp::socket probe(loop);
        probe.open(net::ip::tcp::v4());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void IoThreads::Tickers::bindToThisThread() const {
    LoopTickers::current() = LoopTickers{readDeadlines.get(), keepAlive.get(), heldBack.get(),
                                         stall.get(), stallTimeout};
    LoopBalancer::current() = balancer;
}

IoThreads::IoThreads(unsigned count, std::chrono::steady_clock::duration readDeadline,
                     std::chrono::steady_clock::duration keepAliveTick,
                     std::chrono::milliseconds stallTimeout) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
        // A hint of one thread: each loop is only ever run by its own thread.
        auto loop = std::make_unique<net::io_context>(1);
        // The first loop is kept even when its descriptors cannot be opened, since main() and
        // next() need one to return.
        if (!openDescriptors(*loop) && !loops_.empty()) break;
        // Without the guard, run() would return as soon as a loop had no work, as before its first
        // session.
        guards_.emplace_back(loop->get_executor());
        Tickers& t = tickers_.emplace_back();
        t.readDeadlines = std::make_unique<ServerReadDeadlines>(
            *loop, readDeadline, readDeadlineCheckFor(readDeadline));
        if (keepAliveTick.count() > 0) t.keepAlive = std::make_unique<Ticker>(*loop, keepAliveTick);
        t.heldBack = std::make_unique<Ticker>(*loop, HELD_BACK_TICK);
        if (stallTimeout.count() > 0) {
            t.stall = std::make_unique<Ticker>(*loop, stallTickFor(stallTimeout));
            t.stallTimeout = stallTimeout;
        }
        loops_.push_back(std::move(loop));
    }
    // A single loop has nowhere to move sessions to, so its balancer stays null.
    if (loops_.size() < 2) return;
    std::vector<net::io_context*> all;
    for (auto& l : loops_) all.push_back(l.get());
    loads_ = std::make_unique<LoopLoads>(loops_.size());
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        balancers_.push_back(std::make_unique<LoopBalancer>(i, all, *loads_));
        tickers_[i].balancer = balancers_.back().get();
    }
}

// turn_ has no lock, so calls must not overlap. Three loops are given out as 0, 1, 2, 0.
net::io_context& IoThreads::next() {
    net::io_context& loop = *loops_[turn_];
    turn_ = (turn_ + 1) % loops_.size();
    return loop;
}

void IoThreads::run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        threads.emplace_back([loop = loops_[i].get(), tickers = &tickers_[i]] {
            tickers->bindToThisThread();
            loop->run();
        });
    }
    tickers_.front().bindToThisThread();
    loops_.front()->run();
    for (auto& t : threads) t.join();
    LoopBalancer::current() = nullptr;  // this thread outlives the balancers
}

void IoThreads::stop() {
    for (auto& loop : loops_) loop->stop();
}

}  // namespace proxy
