/*
 * Hands queued blocks of bytes to a socket from one background thread. The caller adds at the
 * back; the thread removes an item only once the kernel has all of it, so an empty queue with no
 * error means everything has gone. One mutex guards the queue, the offset, the stop flag and the
 * error, and changed_ carries news both ways: work to the thread, progress or failure to a waiting
 * caller.
 */
#include "tests/support/send_pump.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace testsupport {

SendPump::SendPump(int fd) : fd_(fd) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        // No thread is started then; with the error set, pushes are dropped and waits return false
        // at once.
        error_ = {std::string("eventfd: ") + std::strerror(errno)};
        return;
    }
    thread_ = std::thread([this] { run(); });
}

SendPump::~SendPump() {
    stop();
    if (wake_ >= 0) ::close(wake_);
}

void SendPump::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The notification reaches a thread idle on changed_, the eventfd one that sits in poll; stop
    // cannot know which it is.
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof(one));
    }
    if (thread_.joinable()) thread_.join();
    // Only now: the thread may have been sending from the front item.
    std::lock_guard lock(mutex_);
    queue_.clear();
    sent_ = 0;
}

void SendPump::push(transform::Bytes bytes) {
    if (bytes.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (error_ || stopping_) return;
        queue_.push_back({std::move(bytes), false});
    }
    changed_.notify_all();
}

void SendPump::pushShutdown() {
    {
        std::lock_guard lock(mutex_);
        if (error_ || stopping_) return;
        // Having no bytes, the item passes sendFront at once and only the shutdown is left to do.
        queue_.push_back({{}, true});
    }
    changed_.notify_all();
}

bool SendPump::waitUntilSent(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    const auto settled = [&] { return queue_.empty() || error_ || stopping_; };
    if (deadline) {
        changed_.wait_until(lock, *deadline, settled);
    } else {
        changed_.wait(lock, settled);
    }
    // A failed send empties the queue too, so the error has to be checked as well.
    return queue_.empty() && !error_;
}

transform::Error SendPump::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void SendPump::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        if (!sendFront(lock)) return;
        if (queue_.front().shutdownAfter) ::shutdown(fd_, SHUT_WR);
        queue_.pop_front();
        sent_ = 0;
        changed_.notify_all();
    }
}

bool SendPump::sendFront(std::unique_lock<std::mutex>& lock) {
    // Only this thread takes items off the queue, so the front stays where it is while the lock
    // is let go; the caller only adds behind it.
    const transform::Bytes& bytes = queue_.front().bytes;
    while (sent_ < bytes.size()) {
        const std::size_t from = sent_;
        // Let go while polling, or push and stop would block for as long as the peer takes
        // nothing.
        lock.unlock();
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        ssize_t n = 0;
        int sendErrno = 0;
        if (ready > 0 && (fds[1].revents & POLLIN) == 0) {
            // MSG_DONTWAIT matters here: a send that blocked could not be woken by the eventfd.
            n = ::send(fd_, bytes.data() + from, bytes.size() - from, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) sendErrno = errno;
        } else if (ready < 0) {
            sendErrno = errno == EINTR ? 0 : errno;
        }
        lock.lock();
        if (stopping_) return false;
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (sendErrno != 0 && sendErrno != EAGAIN && sendErrno != EWOULDBLOCK &&
            sendErrno != EINTR) {
            error_ = {std::string("send: ") + std::strerror(sendErrno)};
            // `bytes` refers into the queue and dangles from here on, so the function returns
            // without touching it.
            queue_.clear();
            sent_ = 0;
            changed_.notify_all();
            return false;
        }
    }
    return true;
}

}  // namespace testsupport
