// The longest one wait of the server pump lasts: TIME_OUT, after which the pump simply waits
// again ("next pass"), as a read from the game server is allowed TIME_OUT seconds.
//
// A loop keeps the waits of its sessions in the order they began, which is the order their time
// runs out. Its check, a few times per TIME_OUT, cuts short the waits at the front whose time has
// come and stops at the first whose time has not: a wait that ends in time (the game server sent
// something) costs its unlinking and nothing at any check, so only a game server silent for
// TIME_OUT costs its session anything, one pass per TIME_OUT.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "proxy/net_names.hpp"

namespace proxy {

// How often a loop checks its deadlines: five times per limit, so that a wait ends between the
// limit and a fifth beyond it.
constexpr std::chrono::nanoseconds readDeadlineCheckFor(std::chrono::nanoseconds limit) {
    return std::max(std::chrono::nanoseconds(1), limit / 5);
}

class ServerReadDeadlines;

// One pump's deadline. A wait bound to the slot that arm() gives ends with operation_aborted once
// its time has run out.
class ServerReadDeadline {
public:
    ServerReadDeadline() = default;
    ~ServerReadDeadline() { disarm(); }
    ServerReadDeadline(const ServerReadDeadline&) = delete;
    ServerReadDeadline& operator=(const ServerReadDeadline&) = delete;

    // For the wait about to begin, on this thread's loop; without deadlines there, none.
    net::cancellation_slot arm();
    // The wait has ended.
    void disarm();

private:
    friend class ServerReadDeadlines;
    ServerReadDeadlines* owner_ = nullptr;
    ServerReadDeadline* prev_ = nullptr;
    ServerReadDeadline* next_ = nullptr;
    std::int64_t due_ = 0;  // coarse monotonic nanoseconds
    net::cancellation_signal signal_;
};

// A loop's deadlines, checked every `check`; each wait lasts `limit`, cut short at the first check
// after that.
class ServerReadDeadlines {
public:
    ServerReadDeadlines(net::io_context& loop, std::chrono::nanoseconds limit,
                        std::chrono::nanoseconds check);
    ~ServerReadDeadlines();
    ServerReadDeadlines(const ServerReadDeadlines&) = delete;
    ServerReadDeadlines& operator=(const ServerReadDeadlines&) = delete;

private:
    friend class ServerReadDeadline;
    void append(ServerReadDeadline& d);
    void remove(ServerReadDeadline& d);
    void check();

    net::steady_timer timer_;
    std::int64_t limit_;
    std::chrono::nanoseconds every_;
    ServerReadDeadline* first_ = nullptr;  // the earliest due
    ServerReadDeadline* last_ = nullptr;
};

}  // namespace proxy
