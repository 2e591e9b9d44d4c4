#include "proxy/stream/turn_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/session_fixture.hpp"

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

// The session reads its client with handlers bound to its TurnExecutor, and the WebSocket layer
// completes a read whose message it holds already through that executor: during a turn the
// completion waits in the TurnQueue and runs right after the turn, not from the loop after one
// more poll. A WebSocket layer that completed such reads any other way would leave the session
// correct but slower, one system call per message of a burst; this is the test that notices.
TEST(TurnExecutor, AWebSocketReadOfABufferedMessageCompletesThroughTheTurnQueue) {
    namespace beast = boost::beast;
    net::io_context loop(1);
    std::optional<sessiontest::WebSocketPair> ws = sessiontest::openWebSocket(loop);
    ASSERT_TRUE(ws);
    // Two whole messages wait in the bridge's socket, so its first read takes both.
    const std::string one = "first";
    const std::string two = "second";
    ws->client.write(net::buffer(one));
    ws->client.write(net::buffer(two));
    const std::size_t framed = one.size() + two.size() + 2 * 6;  // masked: 2 + 4 bytes of head
    ASSERT_TRUE(sessiontest::runUntil(
        loop, [&] { return beast::get_lowest_layer(ws->bridge).available() >= framed; }));

    TurnQueue queue;
    const TurnExecutor ex(loop.get_executor(), queue);
    std::array<char, 64> firstRoom{}, secondRoom{};
    std::optional<std::string> first, second;
    bool queuedInTurn = false;
    bool runningQueue = false;
    bool secondFromQueue = false;
    ws->bridge.async_read_some(
        net::buffer(firstRoom),
        net::bind_executor(ex, [&](const beast::error_code& ec, std::size_t n) {
            ASSERT_FALSE(ec) << ec.message();
            first.emplace(firstRoom.data(), n);
            // A turn, as the session makes one around this handler.
            queue.setOpen(true);
            ws->bridge.async_read_some(
                net::buffer(secondRoom),
                net::bind_executor(ex, [&](const beast::error_code& ec2, std::size_t n2) {
                    EXPECT_FALSE(ec2) << ec2.message();
                    second.emplace(secondRoom.data(), n2);
                    secondFromQueue = runningQueue;
                }));
            queuedInTurn = !queue.empty();
            runningQueue = true;
            while (queue.runOne()) {
            }
            runningQueue = false;
            queue.setOpen(false);
        }));
    ASSERT_TRUE(sessiontest::runUntil(loop, [&] { return first && second; }));
    EXPECT_EQ(*first, one);
    EXPECT_EQ(*second, two);
    EXPECT_TRUE(queuedInTurn) << "the second read's completion went to the turn's queue";
    EXPECT_TRUE(secondFromQueue) << "the second read completed from the turn's queue";
}

}  // namespace
