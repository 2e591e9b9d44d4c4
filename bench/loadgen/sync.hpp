// The coordinating thread waits, with a deadline, for tasks that run on the pool's threads. The
// lock also orders everything a task wrote before it arrived before what the waiter reads after.
//
//   Countdown: a fixed number of tasks, each arriving once
//   TaskCount: tasks that come and go; a waiter waits for none to be left
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace loadgen {

using Clock = std::chrono::steady_clock;

class Countdown {
public:
    explicit Countdown(std::size_t n) : left_(n) {}

    void arrive() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (left_ > 0 && --left_ == 0) done_.notify_all();
    }

    // True when every task has arrived by `deadline`.
    bool waitUntil(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_until(lock, deadline, [this] { return left_ == 0; });
    }

    std::size_t left() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return left_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::size_t left_;
};

class TaskCount {
public:
    // Held by a task for as long as it runs.
    class Ticket {
    public:
        explicit Ticket(TaskCount& c) : count_(c) { count_.enter(); }
        ~Ticket() { count_.leave(); }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        TaskCount& count_;
    };

    bool waitNone(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return none_.wait_until(lock, deadline, [this] { return running_ == 0; });
    }

private:
    void enter() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
    }
    void leave() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0) none_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable none_;
    std::size_t running_ = 0;
};

}  // namespace loadgen
