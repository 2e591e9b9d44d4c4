#include "proxy/turn_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <string>

namespace {

using proxy::TurnExecutor;
using proxy::TurnQueue;
namespace net = boost::asio;

// A turn as a session makes one: the queue is open while it runs, and what it posted runs when it
// is over, in order, before the loop runs anything else.
void turn(TurnQueue& queue, const std::function<void()>& body) {
    queue.setOpen(true);
    body();
    while (queue.runOne()) {
    }
    queue.setOpen(false);
}

TEST(TurnExecutor, APostDuringATurnRunsRightAfterItAndBeforeTheLoopsQueue) {
    net::io_context loop(1);
    TurnQueue queue;
    const TurnExecutor ex(loop.get_executor(), queue);
    std::string order;
    net::post(loop, [&] {
        turn(queue, [&] {
            net::post(loop, [&] { order += "L"; });  // the loop's own queue
            net::post(net::bind_executor(ex, [&] { order += "1"; }));
            // Move-only handlers are kept too.
            net::post(net::bind_executor(ex, [&, p = std::make_unique<int>(2)] {
                order += std::to_string(*p);
            }));
            order += "t";
        });
        order += "e";
    });
    loop.run();
    EXPECT_EQ(order, "t12eL");
}

TEST(TurnExecutor, ADispatchRunsAtOnceAndAPostOutsideATurnGoesToTheLoop) {
    net::io_context loop(1);
    TurnQueue queue;
    const TurnExecutor ex(loop.get_executor(), queue);
    std::string order;
    net::post(loop, [&] {
        net::dispatch(net::bind_executor(ex, [&] { order += "d"; }));
        net::post(net::bind_executor(ex, [&] { order += "p"; }));
        order += "r";
    });
    loop.run();
    EXPECT_EQ(order, "drp");
}

TEST(TurnExecutor, WhatIsStillQueuedAtTheEndIsFreed) {
    TurnQueue* queue = new TurnQueue;
    const auto held = std::make_shared<int>(0);
    net::io_context loop(1);
    const TurnExecutor ex(loop.get_executor(), *queue);
    net::post(loop, [&] {
        queue->setOpen(true);
        net::post(net::bind_executor(ex, [held] {}));
    });
    loop.run();
    EXPECT_EQ(held.use_count(), 2);
    delete queue;
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
