// A first-in first-out queue of byte buffers between two tasks of one session, bounded twice: in
// items (its capacity) and in bytes (its budget). Both ends run on the session's event loop, so it
// takes no lock, and it wakes nobody by itself: the session's tasks say when they have filled or
// emptied it (Session::schedule).
//
// The byte budget covers what the queue holds and what its taker has taken but not yet delivered
// (`heldBeyond`, the taker's own count), so that a slow peer holds back the sender instead of the
// taker's output growing. An item always fits into an empty direction, so one item larger than the
// budget still passes, alone.
//
// A session's stop leaves what is queued for the taker; clear() drops it once the taker's peer is
// gone. Storage grows with use up to the capacity and is released once a burst has drained, so a
// queue's memory follows what it holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "Nimbrel/transform/bytes.hpp"

namespace proxy {

class BoundedQueue {
public:
    BoundedQueue(std::size_t capacity, std::size_t byteBudget)
        : capacity_(capacity), budget_(byteBudget) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    bool fits(std::size_t bytes, std::size_t heldBeyond) const {
        if (size_ == capacity_) return false;
        const std::size_t held = bytes_ + heldBeyond;
        return held == 0 || held + bytes <= budget_;
    }

    // The caller has checked fits().
    void push(transform::Bytes item) {
        if (size_ == slots_) grow();
        bytes_ += item.size();
        storage_[(head_ + size_) % slots_] = std::move(item);
        ++size_;
    }

    // The oldest item; the queue must not be empty.
    transform::Bytes take() {
        transform::Bytes item = std::move(storage_[head_]);
        head_ = (head_ + 1) % slots_;
        --size_;
        bytes_ -= item.size();
        if (size_ == 0 && slots_ > KEEP_SLOTS) release();
        return item;
    }

    // Drops every item.
    void clear() {
        release();
        size_ = 0;
        bytes_ = 0;
    }

    void swap(BoundedQueue& other) noexcept {
        std::swap(capacity_, other.capacity_);
        std::swap(budget_, other.budget_);
        storage_.swap(other.storage_);
        std::swap(slots_, other.slots_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
        std::swap(bytes_, other.bytes_);
    }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    std::size_t bytes() const { return bytes_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t budget() const { return budget_; }

private:
    void grow() {
        const std::size_t slots = std::min(capacity_, slots_ == 0 ? KEEP_SLOTS : slots_ * 2);
        auto storage = std::make_unique<transform::Bytes[]>(slots);
        for (std::size_t i = 0; i < size_; ++i) {
            storage[i] = std::move(storage_[(head_ + i) % slots_]);
        }
        storage_ = std::move(storage);
        slots_ = slots;
        head_ = 0;
    }

    void release() {
        storage_.reset();
        slots_ = 0;
        head_ = 0;
    }

    static constexpr std::size_t KEEP_SLOTS = 4;

    std::size_t capacity_;
    std::size_t budget_;
    std::unique_ptr<transform::Bytes[]> storage_;
    std::size_t slots_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace proxy
