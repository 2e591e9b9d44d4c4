#include "proxy/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <vector>

namespace {

using proxy::BoundedQueue;
using proxy::PollResult;
using proxy::Waker;
namespace net = boost::asio;

// Runs the io_context until it has nothing left, bounded so that a lost wake-up fails the test
// instead of hanging it.
void runBounded(net::io_context& ioc) {
    ioc.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(ioc.stopped()) << "a task never finished: a wake-up was lost";
}

TEST(BoundedQueue, AProducerFasterThanItsTakerLosesAndReordersNothing) {
    net::io_context ioc;
    Waker taker(ioc.get_executor());
    BoundedQueue<int> a(ioc.get_executor(), 8, &taker);
    BoundedQueue<int> b(ioc.get_executor(), 3, &taker);
    constexpr int N = 20000;

    auto produce = [](BoundedQueue<int>& q, int base) -> net::awaitable<void> {
        for (int i = 0; i < N; ++i) {
            EXPECT_TRUE(co_await q.send(base + i));
            if (i % 97 == 0) co_await net::post(net::use_awaitable);  // vary the interleaving
        }
        q.close();
    };
    std::vector<int> fromA, fromB;
    auto take = [&]() -> net::awaitable<void> {
        while (!a.closedAndEmpty() || !b.closedAndEmpty()) {
            co_await proxy::waitEither(a, b, taker);
            // Both queues ready at once is the case where a raced two-way wait loses an item.
            bool took = false;
            if (auto v = a.tryTake()) fromA.push_back(*v), took = true;
            if (auto v = b.tryTake()) fromB.push_back(*v), took = true;
            // A closed queue stays ready; let the other producer run.
            if (!took) co_await net::post(net::use_awaitable);
        }
    };
    net::co_spawn(ioc, produce(a, 0), net::detached);
    net::co_spawn(ioc, produce(b, 1000000), net::detached);
    net::co_spawn(ioc, take(), net::detached);
    runBounded(ioc);

    ASSERT_EQ(fromA.size(), static_cast<std::size_t>(N));
    ASSERT_EQ(fromB.size(), static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) {
        ASSERT_EQ(fromA[i], i);
        ASSERT_EQ(fromB[i], 1000000 + i);
    }
}

TEST(BoundedQueue, CloseKeepsWhatIsQueuedForTheTaker) {
    net::io_context ioc;
    BoundedQueue<int> q(ioc.get_executor(), 4, nullptr);
    EXPECT_TRUE(q.trySend(1));
    EXPECT_TRUE(q.trySend(2));
    q.close();
    EXPECT_FALSE(q.trySend(3));
    EXPECT_TRUE(q.ready());
    EXPECT_FALSE(q.closedAndEmpty());
    int v = 0;
    EXPECT_EQ(q.poll(v), PollResult::Value);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(q.poll(v), PollResult::Value);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(q.poll(v), PollResult::ClosedAndEmpty);
    EXPECT_TRUE(q.closedAndEmpty());
}

TEST(BoundedQueue, PollOfAnOpenEmptyQueueTakesNothing) {
    net::io_context ioc;
    BoundedQueue<bool> q(ioc.get_executor(), 4, nullptr);
    bool v = false;
    EXPECT_EQ(q.poll(v), PollResult::Nothing);
    EXPECT_FALSE(q.ready());
}

TEST(BoundedQueue, AFullQueueHoldsItsSenderUntilTheTakerAbandonsIt) {
    net::io_context ioc;
    BoundedQueue<int> q(ioc.get_executor(), 2, nullptr);
    std::vector<bool> results;
    auto produce = [&]() -> net::awaitable<void> {
        for (int i = 0; i < 3; ++i) results.push_back(co_await q.send(i));
    };
    net::co_spawn(ioc, produce(), net::detached);
    ioc.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(results, (std::vector<bool>{true, true}));  // the third send waits: back-pressure
    EXPECT_EQ(q.size(), 2u);

    q.abandon();
    ioc.restart();
    runBounded(ioc);
    EXPECT_EQ(results, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, TakingFromAFullQueueReleasesItsSender) {
    net::io_context ioc;
    BoundedQueue<int> q(ioc.get_executor(), 1, nullptr);
    int sent = 0;
    auto produce = [&]() -> net::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            if (co_await q.send(i)) ++sent;
        }
    };
    net::co_spawn(ioc, produce(), net::detached);
    std::vector<int> taken;
    for (int round = 0; round < 3; ++round) {
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(20));
        if (auto v = q.tryTake()) taken.push_back(*v);
    }
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(taken, (std::vector<int>{0, 1, 2}));
}

}  // namespace

namespace {

// A sender that is not a coroutine (offer, whenRoom) against a taker woken only every few items
// and at close: nothing lost, nothing reordered, nothing left waiting.
TEST(BoundedQueue, ACallbackSenderAndAThresholdWakeLoseNothing) {
    net::io_context ioc;
    Waker taker(ioc.get_executor());
    BoundedQueue<int> q(ioc.get_executor(), 5, &taker);
    q.wakeTakerAt(3);
    constexpr int N = 10000;
    int next = 0;
    int item = 0;
    std::function<void()> produce = [&] {
        while (next < N) {
            item = next;
            switch (q.offer(item)) {
                case proxy::Offer::Taken:
                    ++next;
                    continue;
                case proxy::Offer::Full:
                    q.whenRoom([&] { produce(); });
                    return;
                case proxy::Offer::Refused:
                    ADD_FAILURE() << "refused";
                    return;
            }
        }
        q.close();
    };
    std::vector<int> taken;
    auto take = [&]() -> net::awaitable<void> {
        while (!q.closedAndEmpty()) {
            // Woken at three items or at close: fewer wait, unless the queue is closed.
            while (q.size() < 3 && !q.closed()) co_await taker.wait();
            while (auto v = q.tryTake()) taken.push_back(*v);
        }
    };
    net::co_spawn(ioc, take(), net::detached);
    net::post(ioc, produce);
    runBounded(ioc);
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) ASSERT_EQ(taken[i], i);
    EXPECT_FALSE(taker.waiting());
}

}  // namespace
