// A first-in first-out queue of fixed capacity between two tasks of one session.
//
// Both ends run on the session's event loop, so the queue takes no lock: a waiting end sleeps on a
// timer that the other end cancels to wake it. Unlike Asio's experimental channel it never loses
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace proxy {

namespace net = boost::asio;

// A wake-up for one waiting task. notify() is lost when nobody waits, so a waiter checks its
// condition and waits without yielding in between; on one loop nothing can slip in there.
class Waker {
public:
    explicit Waker(const net::any_io_executor& ex) : timer_(ex) {}

    void notify() { timer_.cancel(); }

    net::awaitable<void> wait() {
        timer_.expires_at(net::steady_timer::time_point::max());
        co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
    }

    // Calls `then()` at the next notify(), for a waiter that is not a coroutine.
    template <class Then>
    void onNotify(Then&& then) {
        timer_.expires_at(net::steady_timer::time_point::max());
        timer_.async_wait([then = std::forward<Then>(then)](const boost::system::error_code&) mutable {
            then();
        });
    }

private:
    net::steady_timer timer_;
};

enum class PollResult { Nothing, Value, ClosedAndEmpty };

// What became of an item offered to a queue.
enum class Offer { Taken, Full, Refused };

template <class T>
class BoundedQueue {
public:
    // `taker` is woken whenever an item arrives or the queue closes; it may be shared by the
    // queues that one task waits on, and may be null for a queue that is only polled.
    BoundedQueue(const net::any_io_executor& ex, std::size_t capacity, Waker* taker)
        : capacity_(capacity), taker_(taker), sender_(ex) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits while the queue is full. False when the taking side has abandoned the queue or it
    // was closed; the item is then dropped.
    net::awaitable<bool> send(T item) {
        while (size_ == capacity_ && !abandoned_ && !closed_) co_await sender_.wait();
        if (abandoned_ || closed_) co_return false;
        push(std::move(item));
        if (taker_ != nullptr) taker_->notify();
        co_return true;
    }

    // Without waiting; false when full, abandoned or closed.
    bool trySend(T item) {
        if (size_ == capacity_ || abandoned_ || closed_) return false;
        push(std::move(item));
        if (taker_ != nullptr) taker_->notify();
        return true;
    }

    // Without waiting: the item is moved in when there is room, and left as it was otherwise.
    Offer offer(T& item) {
        if (abandoned_ || closed_) return Offer::Refused;
        if (size_ == capacity_) return Offer::Full;
        push(std::move(item));
        if (taker_ != nullptr) taker_->notify();
        return Offer::Taken;
    }

    // Calls `then()` once room may have come, or the queue was abandoned or closed; the caller
    // offers again. Only one sender waits on a queue.
    template <class Then>
    void whenRoom(Then&& then) {
        sender_.onNotify(std::forward<Then>(then));
    }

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
