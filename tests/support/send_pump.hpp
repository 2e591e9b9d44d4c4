// Bytes sent on a socket by a thread of their own, as fast as the peer takes them: a send buffer
// in front of the kernel's that the caller need not wait for. A client that makes its bytes
// itself (TLS records) has then what a plain one has from the kernel: what it has handed over
// reaches the peer as soon as the peer reads, whatever the client does meanwhile.
//
// The pump only sends: the caller may go on receiving on the socket, which stays its own and
// must outlive the pump. Its methods are for one thread, the caller's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "Nimbrel/transform/bytes.hpp"

namespace testsupport {

class SendPump {
public:
    // Fails when the thread's wake-up descriptor cannot be made.
    explicit SendPump(int fd);
    ~SendPump();  // stop()
    SendPump(const SendPump&) = delete;
    SendPump& operator=(const SendPump&) = delete;

    // Sends `bytes` behind everything pushed before.
    void push(transform::Bytes bytes);
    // Once everything pushed before has gone, shuts the socket's sending side.
    void pushShutdown();

    // True once everything pushed has gone to the kernel; false when a send failed or, with a
    // deadline, when it passed first.
    bool waitUntilSent(std::optional<std::chrono::steady_clock::time_point> deadline);

    // The failed send's error, once one failed; what was queued is then dropped, as are later
    // pushes.
    transform::Error error() const;

    // Ends the thread at once, dropping what is queued. The socket may be closed afterwards.
    void stop();

private:
    struct Item {
        transform::Bytes bytes;
        bool shutdownAfter = false;
    };

    void run();
    // Sends the front item's bytes from `sent` on; false when stopped or failed.
    bool sendFront(std::unique_lock<std::mutex>& lock);

    const int fd_;
    int wake_ = -1;  // an eventfd that stop() makes readable
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    std::size_t sent_ = 0;  // of the front item
    bool stopping_ = false;
    transform::Error error_;
    std::thread thread_;
};

}  // namespace testsupport
