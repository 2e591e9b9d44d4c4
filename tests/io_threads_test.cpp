#include "proxy/process/io_threads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

#include <functional>
#include <memory>

#include "proxy/process/server_read_deadline.hpp"
#include "proxy/process/ticker.hpp"

namespace {

namespace net = boost::asio;

TEST(IoThreads, OneLoopPerCoreWithinTheDescriptorLimit) {
    struct Case {
        unsigned cores;
        unsigned long limit;
        unsigned loops;
    };
    const Case cases[] = {
        {15, 20000, 15},  // the usual machine: every core
        {2, 20000, 2},
        {15, 1024, 4},  // a default soft limit: 256 descriptors a loop
        {15, 32, 1},    // a tiny limit still serves
        {0, 20000, 1},  // no core reported
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proxy::loopCountFor(c.cores, c.limit), c.loops)
            << c.cores << " cores, limit " << c.limit;
    }
}

// A wait bound to a pump's deadline ends once its time has run out, with the abort a pump takes
// for "next pass"; a deadline that was armed and is gone is never touched again, and one
// disarmed in time (its wait ended) stays out of the loop's list.
TEST(ServerReadDeadline, CutsAWaitShortOnceItsTimeHasRunOut) {
    using tcp = net::ip::tcp;
    net::io_context ioc;
    proxy::ServerReadDeadlines deadlines(ioc, std::chrono::milliseconds(50),
                                         std::chrono::milliseconds(10));
    proxy::LoopTickers::current().readDeadlines = &deadlines;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    tcp::socket a(ioc), b(ioc);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);

    auto gone = std::make_unique<proxy::ServerReadDeadline>();
    (void)gone->arm();
    gone.reset();
    proxy::ServerReadDeadline disarmed;
    (void)disarmed.arm();
    disarmed.disarm();
    proxy::ServerReadDeadline deadline;
    boost::system::error_code result;
    bool ended = false;
    const auto start = std::chrono::steady_clock::now();
    auto onReadable = [&](const boost::system::error_code& ec) {
        result = ec;
        ended = true;
    };
    b.async_wait(tcp::socket::wait_read, net::bind_cancellation_slot(deadline.arm(), onReadable));
    while (!ended && ioc.run_one_for(std::chrono::seconds(2)) > 0) {
    }
    proxy::LoopTickers::current() = {};
    ASSERT_TRUE(ended);
    EXPECT_EQ(result, net::error::operation_aborted);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

// An entry may end others during a tick (a session's end removes its entries): the walk goes on
// with those that are left, each ticked once.
TEST(Ticker, AnEntryRemovedDuringATickIsNotTicked) {
    struct Counted : proxy::Ticker::Entry {
        explicit Counted(proxy::Ticker* t) : Entry(t) {}
        void tick() override {
            ++ticks;
            if (onTick) onTick();
        }
        int ticks = 0;
        std::function<void()> onTick;
    };
    net::io_context ioc;
    auto ticker = std::make_unique<proxy::Ticker>(ioc, std::chrono::milliseconds(10));
    // Entries are ticked newest first: c, then b, then a.
    auto a = std::make_unique<Counted>(ticker.get());
    auto b = std::make_unique<Counted>(ticker.get());
    Counted c(ticker.get());
    c.onTick = [&] {
        b.reset();
        c.onTick = nullptr;
    };
    ioc.run_for(std::chrono::milliseconds(35));
    EXPECT_FALSE(b);
    EXPECT_GE(c.ticks, 2);
    EXPECT_EQ(a->ticks, c.ticks);
}

}  // namespace
