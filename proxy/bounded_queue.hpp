// A first-in first-out queue of fixed capacity between two tasks of one session.
//
// Both ends run on the session's event loop, so the queue takes no lock: a waiting end leaves its
// completion with a Waker that the other end fires. Unlike Asio's experimental channel it never loses
// an item: close() keeps what is queued for the taker to drain, and a wait on two queues
// (waitEither) only watches them and takes nothing by itself.
//
//   filling side: send (waits while full), offer and whenRoom (the same without a coroutine), close
//   taking side:  tryTake, poll, ready, waitEither, abandon
//
// Storage grows with use up to the capacity; once a burst has drained, storage grown beyond a few
// slots is released, so a queue's memory follows what it holds, never its capacity.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace proxy {

namespace net = boost::asio;

// A wake-up for one waiting task. notify() is lost when nobody waits, so a waiter checks its
// condition and waits without yielding in between; on one loop nothing can slip in there. The
// waiter's completion is held behind one pointer, null while nobody waits, and notify() posts
// it, so the woken task never runs inside the notifier.
class Waker {
public:
    // `loop` is the event loop of the waiting task and of its notifier.
    explicit Waker(const net::any_io_executor& loop)
        : loop_(static_cast<net::io_context&>(net::query(loop, net::execution::context))
                    .get_executor()) {}
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void notify() {
        if (!waiter_) return;
        net::post(loop_, [waiter = std::move(waiter_)] { waiter->fire(); });
    }

    auto wait() {
        return net::async_initiate<const net::use_awaitable_t<>&, void()>(
            [this](auto handler) { hold(std::move(handler)); }, net::use_awaitable);
    }

    // Calls `then()` at the next notify(), for a waiter that is not a coroutine.
    template <class Then>
    void onNotify(Then&& then) {
        hold(std::forward<Then>(then));
    }

    bool waiting() const { return waiter_ != nullptr; }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void fire() = 0;
    };

    template <class Handler>
    struct HeldWaiter final : Waiter {
        explicit HeldWaiter(Handler h) : handler(std::move(h)) {}
        void fire() override { std::move(handler)(); }
        Handler handler;
    };

    template <class Handler>
    void hold(Handler&& h) {
        waiter_ = std::make_unique<HeldWaiter<std::decay_t<Handler>>>(std::forward<Handler>(h));
    }

    net::io_context::executor_type loop_;
    std::unique_ptr<Waiter> waiter_;
};

enum class PollResult { Nothing, Value, ClosedAndEmpty };

// What became of an item offered to a queue.
enum class Offer { Taken, Full, Refused };

template <class T>
class BoundedQueue {
public:
    // `taker` is woken whenever an item arrives or the queue closes; it may be shared by the
    // queues that one task waits on, and may be null for a queue that is only polled.
    BoundedQueue(const net::any_io_executor& loop, std::size_t capacity, Waker* taker)
        : capacity_(capacity), taker_(taker), sender_(loop) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits while the queue is full. False when the taking side has abandoned the queue or it
    // was closed; the item is then dropped.
    net::awaitable<bool> send(T item) {
        while (size_ == capacity_ && !abandoned_ && !closed_) co_await sender_.wait();
        if (abandoned_ || closed_) co_return false;
        push(std::move(item));
        if (taker_ != nullptr && size_ >= wakeAt_) taker_->notify();
        co_return true;
    }

    // Without waiting; false when full, abandoned or closed.
    bool trySend(T item) {
        if (size_ == capacity_ || abandoned_ || closed_) return false;
        push(std::move(item));
        if (taker_ != nullptr && size_ >= wakeAt_) taker_->notify();
        return true;
    }

    // Without waiting: the item is moved in when there is room, and left as it was otherwise.
    Offer offer(T& item) {
        if (abandoned_ || closed_) return Offer::Refused;
        if (size_ == capacity_) return Offer::Full;
        push(std::move(item));
        if (taker_ != nullptr && size_ >= wakeAt_) taker_->notify();
        return Offer::Taken;
    }

    // Calls `then()` once room may have come, or the queue was abandoned or closed; the caller
    // offers again. Only one sender waits on a queue.
    template <class Then>
    void whenRoom(Then&& then) {
        sender_.onNotify(std::forward<Then>(then));
    }

    // The taker is woken once `n` items are queued rather than at every item, for a taker that
    // is woken otherwise when fewer should go (and always at close).
    void wakeTakerAt(std::size_t n) { wakeAt_ = std::max<std::size_t>(1, n); }

    // Filling side: no more items. What is queued stays for the taker.
    void close() {
        closed_ = true;
        sender_.notify();
        if (taker_ != nullptr) taker_->notify();
    }

    // Taking side: takes no more. Drops what is queued and releases a waiting sender.
    void abandon() {
        abandoned_ = true;
        while (size_ > 0) pop();
        storage_.reset();
        slots_ = 0;
        sender_.notify();
    }

    std::optional<T> tryTake() {
        if (size_ == 0) return std::nullopt;
        std::optional<T> item(pop());
        sender_.notify();
        return item;
    }

    PollResult poll(T& out) {
        if (size_ > 0) {
            out = pop();
            sender_.notify();
            return PollResult::Value;
        }
        return closed_ ? PollResult::ClosedAndEmpty : PollResult::Nothing;
    }

    // Something to take, or closed: a take would not wait.
    bool ready() const { return size_ > 0 || closed_; }
    bool closedAndEmpty() const { return closed_ && size_ == 0; }
    bool closed() const { return closed_; }
    bool full() const { return size_ == capacity_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

private:
    void push(T item) {
        if (size_ == slots_) grow();
        storage_[(head_ + size_) % slots_] = std::move(item);
        ++size_;
    }

    T pop() {
        T item = std::move(storage_[head_]);
        head_ = (head_ + 1) % slots_;
        --size_;
        if (size_ == 0 && slots_ > KEEP_SLOTS) {
            storage_.reset();
            slots_ = 0;
            head_ = 0;
        }
        return item;
    }

    void grow() {
        const std::size_t slots = std::min(capacity_, slots_ == 0 ? KEEP_SLOTS : slots_ * 2);
        auto storage = std::make_unique<T[]>(slots);
        for (std::size_t i = 0; i < size_; ++i) storage[i] = std::move(storage_[(head_ + i) % slots_]);
        storage_ = std::move(storage);
        slots_ = slots;
        head_ = 0;
    }

    static constexpr std::size_t KEEP_SLOTS = 4;

    std::size_t capacity_;
    Waker* taker_;
    std::size_t wakeAt_ = 1;
    Waker sender_;
    std::unique_ptr<T[]> storage_;
    std::size_t slots_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    bool closed_ = false;
    bool abandoned_ = false;
};

// Waits until either queue is ready; takes nothing.
template <class A, class B>
net::awaitable<void> waitEither(BoundedQueue<A>& a, BoundedQueue<B>& b, Waker& taker) {
    while (!a.ready() && !b.ready()) co_await taker.wait();
}

}  // namespace proxy
